// The run in about twenty lines: what it was, its phases with their durations, the records,
// the resends and refusals, the slowest replies, the breaks, Vpp, the keys, the abort and
// how it ended.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/trace/writers.h"

namespace radprog_trace {
namespace {

// The attribute has GCC and Clang check each call's arguments against its format. It stands on a
// separate declaration because GCC does not take it in this place on a definition.
std::string line(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats into 512 bytes, so a longer text is cut at 511 characters. The newline is added
// afterwards, so a cut line still ends properly.
std::string line(const char* format, ...) {
  char text[512];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  return std::string(text) + "\n";
}

// The spans of one list never overlap, since view_run opens the next only after closing the last,
// so the plain sum is real elapsed time.
std::int64_t total(const std::vector<Span>& spans) {
  std::int64_t sum = 0;
  for (const Span& span : spans) sum += span.end - span.begin;
  return sum;
}

}  // namespace

std::string summary_text(const Trace& trace, const RunView& view) {
  std::string out;
  out += line("run: %s", trace.command_line.c_str());
  out += line("started %s; radprog %s", trace.started.c_str(), trace.version.c_str());
  if (!trace.file.empty()) out += line("file: %s", trace.file.c_str());
  if (!trace.port.empty()) out += line("port: %s", trace.port.c_str());
  // front() and back() need at least one event, as view_run does.
  out += line("length: %s, %lld ticks, %zu events", seconds_text(view.end - view.begin).c_str(),
              static_cast<long long>(trace.events.back().tick - trace.events.front().tick),
              trace.events.size());
  if (!view.phases.empty()) {
    std::string phases;
    // Each phase ends where the next begins, so the durations add up to the time from the first
    // phase to the last event. The list is appended without line(), whose buffer would cut a long
    // one.
    for (const Phase& phase : view.phases) {
      if (!phases.empty()) phases += ", ";
      phases += phase.name + " " + seconds_text(phase.span.end - phase.span.begin);
    }
    out += "phases: " + phases + "\n";
  }
  int confirmed = 0, resends = 0, refused = 0, unanswered = 0;
  // These count sends, not distinct records: a record sent three times counts three times. Each
  // send has exactly one kind, so the four counts add up to the number of sends. kNone also covers
  // a reply whose name is none of the three known ones.
  for (const RecordSend& send : view.records) {
    confirmed += send.kind == ReplyKind::kOk;
    resends += send.kind == ReplyKind::kResend;
    refused += send.kind == ReplyKind::kFail;
    unanswered += send.kind == ReplyKind::kNone;
  }
  if (!view.records.empty()) {
    out += line("records: %zu sent, %d confirmed, %d asked again, %d failed, %d unanswered",
                view.records.size(), confirmed, resends, refused, unanswered);
    std::vector<const RecordSend*> slowest;
    for (const RecordSend& send : view.records) {
      if (send.reply != nullptr) slowest.push_back(&send);
    }
    // Longest wait first. std::sort does not keep equal elements in order, so equal waits are
    // ordered by their line in the trace.
    std::sort(slowest.begin(), slowest.end(), [](const RecordSend* a, const RecordSend* b) {
      return a->reply_after != b->reply_after ? a->reply_after > b->reply_after
                                              : a->sent->line_number < b->sent->line_number;
    });
    std::string slow;
    for (std::size_t i = 0; i < slowest.size() && i < 3; ++i) {
      // A piece has room for the longest milliseconds text. Address 0x1A0 answered after 1234567
      // ns reads "01A0 after 1.234 ms", the rest of the microsecond being dropped.
      char piece[64];
      std::snprintf(piece, sizeof piece, "%s%04X after %s ms", i > 0 ? ", " : "",
                    slowest[i]->address, milliseconds_text(slowest[i]->reply_after).c_str());
      slow += piece;
    }
    if (!slow.empty()) out += "slowest replies: " + slow + "\n";
  }
  out += line("bytes: %zu groups sent, %zu received", view.sent.size(), view.received.size());
  if (view.breaks.empty()) {
    out += line("breaks: none");
  } else {
    out += line("breaks: %zu, %s in all", view.breaks.size(), seconds_text(total(view.breaks)).c_str());
  }
  if (view.vpp_on.empty()) {
    out += line("Vpp: never on");
  } else {
    // The last two times enclose the gaps as well: on from 1 s to 2 s and from 5 s to 6 s gives 2
    // times, 2.000 s in all, from 1.000 s to 6.000 s. A span still open at the last event was
    // closed there by view_run.
    out += line("Vpp: on %zu time%s, %s in all, from %s to %s", view.vpp_on.size(),
                view.vpp_on.size() == 1 ? "" : "s", seconds_text(total(view.vpp_on)).c_str(),
                seconds_text(view.vpp_on.front().begin).c_str(),
                seconds_text(view.vpp_on.back().end).c_str());
  }
  if (!view.keys.empty()) {
    out += line("keys: %zu, the first at %s (%s)", view.keys.size(),
                seconds_text(view.keys.front()->nanoseconds).c_str(),
                view.keys.front()->text.c_str());
  }
  if (view.abort != nullptr) {
    out += line("abort requested at %s%s%s", seconds_text(view.abort->nanoseconds).c_str(),
                view.abort->text.empty() ? "" : ": ", view.abort->text.c_str());
  }
  for (const Event* error : view.errors) {
    out += line("error at %s: %s", seconds_text(error->nanoseconds).c_str(), error->text.c_str());
  }
  if (!view.last_console_line.empty()) {
    out += line("last message: %s", view.last_console_line.c_str());
  }
  out += view.closed ? line("end: the port closed at %s", seconds_text(view.end).c_str())
                     : line("end: the trace ends at %s without the port's close (killed?)",
                            seconds_text(view.end).c_str());
  return out;
}

}  // namespace radprog_trace
