// Sending pending lines: the transcript goes to the Claude Code session as one message.
#pragma once

#include <memory>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "claude/assistant.hpp"
#include "pipeline/transcript.hpp"

namespace zelvo {

struct AppState;

// The message text: "ASK NOW" first for an asked answer, then the lines, one per line.
std::string message_text(MessageKind kind, std::span<const TranscriptLine> lines);

// One run of the sender under the send lock: sends the pending lines when the session is
// ready, nothing is in flight, and they are worth it or the user asked. Never fails: a
// failed send puts the lines back in front of newer ones and publishes "error".
boost::asio::awaitable<void> send_transcript(std::shared_ptr<AppState> state);

// Starts a run as a task of its own (the "ask" command and every Idle).
void spawn_send(const std::shared_ptr<AppState>& state);

}  // namespace zelvo
