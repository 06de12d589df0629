// audio.json of any content, read from its file: the settings keep their rules, list only
// codes that the file lists besides the language, and what is saved reads back the same.
#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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

  // The save is a coroutine: it has written the file once the context has run out of work.
  boost::asio::io_context io;
  boost::asio::co_spawn(io, zelvo::save_audio_settings(settings, dir), boost::asio::detached);
  io.run();
  FUZZ_CHECK(zelvo::read_audio_settings(dir) == settings);
  return 0;
}
