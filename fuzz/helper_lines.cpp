// The audio helper's standard output of any content, cut into lines as its reader cuts them
// and each line handled as a report: the status then tells what the reports said, and a
// line that is no report changes nothing.
#include "app_harness.hpp"
#include "audio/helper.hpp"
#include "util/lines.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace {

using zelvo::json;

// Hands each line to handle_report, lets the work settle, then compares the audio status, the call
// flag and the transcript's length with their values from before and with the line's own fields,
// parsed again here. The lines of one input share a state, so each is judged against what the
// earlier ones left. The events drained after settling show what the pages were told.
void check_report(fuzzing::App& app, const std::string& line) {
  auto& state = *app.state;
  auto before = state.audio->status.copy();
  bool in_call_before = state.in_call.load();
  auto lines_before = state.transcript.with([](zelvo::Transcript& t) { return t.lines.size(); });
  boost::asio::co_spawn(app.runtime().executor(), zelvo::handle_report(app.state, line), boost::asio::detached);
  app.settle_all();
  auto events = app.drain_events();
  auto after = state.audio->status.copy();

  auto report = zelvo::parse_json(line);
  std::string type = report ? zelvo::string_field(*report, "type") : "";
  // Dereferences the report, so it may be called only once a type has matched, which needs a
  // parsed report.
  auto field = [&](const char* key) { return zelvo::string_field(*report, key); };
  if (type == "perm") {
    FUZZ_CHECK(after.mic == field("mic") && after.capture == field("capture"));
  } else if (type == "ready") {
    FUZZ_CHECK(after.state == "ready" && after.locale == field("locale"));
  } else if (type == "error") {
    FUZZ_CHECK(after.detail == field("detail") && after.state == before.state);
  } else if (type == "model") {
    // Only "downloading" moves the state; any other model status leaves it as it was.
    FUZZ_CHECK(after.state == (field("status") == "downloading" ? "downloading" : before.state));
  } else if (type == "status") {
    // Anything but a JSON true, a missing field included, means not in a call.
    FUZZ_CHECK(state.in_call.load() == ((*report)["inCall"] == json(true)));
    bool told = false;
    for (const auto& e : events)
      if (e.value("type", "") == "meet") told = e["inCall"] == state.in_call.load() && e["captions"] == true;
    FUZZ_CHECK(told);
  } else {
    FUZZ_CHECK(after.state == before.state && after.mic == before.mic && after.detail == before.detail);
    FUZZ_CHECK(state.in_call.load() == in_call_before);
    // Captions may publish events, yet they too must leave the status and the call flag alone.
    if (type != "partial" && type != "final") FUZZ_CHECK(events.empty());
  }
  if (type != "final" && type != "status") {
    auto lines_after = state.transcript.with([](zelvo::Transcript& t) { return t.lines.size(); });
    FUZZ_CHECK(lines_after == lines_before);
  }
  // Every status change reaches the pages as it is now.
  const json* last_audio = nullptr;
  for (const auto& e : events)
    if (e.value("type", "") == "audio") last_audio = &e;
  // Only the last audio event is compared, since earlier ones may show a state since passed.
  if (last_audio) FUZZ_CHECK(*last_audio == zelvo::audio_status_event(*state.audio));
  if (after.mic != before.mic || after.state != before.state || after.locale != before.locale ||
      after.detail != before.detail)
    FUZZ_CHECK(last_audio);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static auto& app = *new fuzzing::App("helper-lines");
  app.reset();
  zelvo::LineBuffer lines(1 << 20);
  lines.append(fuzz_text(data, size));
  int handled = 0;
  while (auto line = lines.next()) {
    // A seventeenth line ends the input, and the unfinished rest is then not looked at either.
    if (++handled > 16) return 0;
    check_report(app, *line);
  }
  // Output may stop in the middle of a line; what remains is checked as a report too.
  if (auto last = lines.rest()) check_report(app, *last);
  return 0;
}
