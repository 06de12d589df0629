// audio.json of any content, read from its file: the settings keep their rules, list only
// codes that the file lists besides the language, and what is saved reads back the same.
#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "audio/settings.hpp"
#include "fuzz.hpp"
#include "util/files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static const auto dir = scratch_folder("audio-settings");
  auto text = fuzz_text(data, size);
  FUZZ_CHECK(zelvo::write_file_atomic(dir / "audio.json", text).has_value());
  auto settings = zelvo::read_audio_settings(dir);

  const auto& codes = settings.languages;
  FUZZ_CHECK(zelvo::is_supported_language(settings.language));
  FUZZ_CHECK(std::find(codes.begin(), codes.end(), settings.language) != codes.end());
  auto file = zelvo::parse_json(text);
  zelvo::json listed = file ? zelvo::value_field(*file, "languages") : zelvo::json(nullptr);
  for (const auto& code : codes) {
    FUZZ_CHECK(std::count(codes.begin(), codes.end(), code) == 1);
    FUZZ_CHECK(code == settings.language ||
               (listed.is_array() && std::find(listed.begin(), listed.end(), zelvo::json(code)) != listed.end()));
  }
  if (!file) FUZZ_CHECK(settings == zelvo::AudioSettings{});

  // The save is a coroutine: its result is in once the context has run out of work. In a
  // writable folder it must take, and what it wrote reads back as the settings.
  boost::asio::io_context io;
  std::optional<zelvo::Result<>> saved;
  boost::asio::co_spawn(io, zelvo::save_audio_settings(settings, dir), [&](std::exception_ptr e, zelvo::Result<> r) {
    if (!e) saved = std::move(r);
  });
  io.run();
  zelvo::flush_state_files(std::chrono::seconds(10));  // the saves' thread has let go of `io` before it goes
  FUZZ_CHECK(saved && saved->has_value());
  FUZZ_CHECK(zelvo::read_audio_settings(dir) == settings);
  return 0;
}
