// The run as one SVG picture: a row for the whole run, whose idle stretches (the watchdog
// wait, the pauses) are drawn short and marked with their real length, and a row zoomed on
// the records. Each row has lanes for the phases, Vpp, RTS, DTR, the breaks, the bytes each
// way and the console. Every mark carries its lane, its row and its time as the trace gives
// it (data-lane, data-row, data-t), and a <title> that a browser shows on hover; no script.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/trace/writers.h"

namespace radprog_trace {
namespace {

// Sizes are in pixels. Between kLeft and kWidth - kRight the time axis has 1470 of them.
constexpr double kWidth = 1600;
constexpr double kLeft = 110;  // room for the lanes' names
constexpr double kRight = 20;
constexpr double kCutWidth = 26;               // an idle stretch drawn short
// In nanoseconds, so 250 ms; a gap of exactly this length is still drawn to scale.
constexpr std::int64_t kIdle = 250000000;      // longer than this without events is idle
constexpr double kLaneHeight = 16;
constexpr double kLaneGap = 4;

// The order is fixed by draw_row, which addresses the lanes by index from 0 (phase) to 7
// (console). Moving a name here means changing the index there too.
const char* const kLanes[] = {"phase", "Vpp", "RTS", "DTR", "BREAK", "to radio", "from radio",
                              "console"};
constexpr int kLaneCount = sizeof kLanes / sizeof kLanes[0];

// Makes trace text fit for XML content. Control characters come out as visible escapes, so a
// console text with line ends stays on one line of a title.
std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Where char is signed, a byte above 0x7F would be negative, and both the range test and the
    // %02X below would go wrong.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      default:
        // XML 1.0 allows no other control characters; bytes above 0x7F are shown as codes,
        // since the trace does not promise UTF-8.
        if (byte < 0x20 || byte >= 0x7F) {
          // Holds a backslash, an x, two hex digits and the terminator: byte 0x1B becomes \x1B.
          char code[8];
          std::snprintf(code, sizeof code, "\\x%02X", byte);
          out += code;
        } else {
          out += c;
        }
    }
  }
  return out;
}

// A tenth of a pixel is precise enough for the picture and keeps the file small.
std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// The names must match those phase_begun returns in run_view.cpp; a phase added there gets the
// last, pale grey until it has a line here.
const char* phase_colour(const std::string& name) {
  if (name == "open") return "#d9d9d9";
  if (name == "wake-up") return "#c6dbef";
  if (name == "backup") return "#9ecae1";
  if (name == "watchdog wait") return "#fdd0a2";
  if (name == "loader") return "#fdae6b";
  if (name == "zero") return "#fc9272";
  if (name == "erase") return "#fb6a4a";
  if (name == "records") return "#a1d99b";
  if (name == "check") return "#bcbddc";
  if (name == "restore") return "#9e9ac8";
  if (name == "shutdown") return "#bdbdbd";
  return "#eeeeee";
}

// Time to x: piecewise linear through knots; idle stretches get kCutWidth each.
class TimeAxis {
 public:
  // One idle gap between two neighbouring times of the axis.
  struct Cut {
    std::int64_t begin, end;
  };

  // Takes the times in any order, with duplicates. A first pass finds the cuts and adds up the
  // time left to draw to scale; a second places a knot at every time.
  TimeAxis(std::vector<std::int64_t> times, double x0, double x1, bool cut_idle) {
    std::sort(times.begin(), times.end());
    // unique removes only neighbouring duplicates, hence the sort before it. Distinct times also
    // keep the division in x() away from zero.
    times.erase(std::unique(times.begin(), times.end()), times.end());
    // A single time t gets a partner at t + 1, so that the axis has a length. An empty list
    // becomes the one time 1, so times[0] below exists.
    if (times.size() < 2) times.push_back(times.empty() ? 1 : times.back() + 1);
    std::int64_t linear = 0;
    for (std::size_t i = 1; i < times.size(); ++i) {
      const std::int64_t gap = times[i] - times[i - 1];
      if (cut_idle && gap > kIdle) {
        cuts_.push_back({times[i - 1], times[i]});
      } else {
        linear += gap;
      }
    }
    // The cuts take their fixed width first and the rest is shared out by time. With 1470 px and
    // two cuts, 1418 px remain; for 2 s of uncut time that is 709 px a second.
    const double room = (x1 - x0) - kCutWidth * static_cast<double>(cuts_.size());
    // The lower bound of 1 keeps the scale positive however many cuts there are. The scale is 0
    // when no uncut time is left.
    const double scale = linear > 0 ? std::max(room, 1.0) / static_cast<double>(linear) : 0;
    double x = x0;
    knots_.push_back({times[0], x});
    std::size_t cut = 0;
    for (std::size_t i = 1; i < times.size(); ++i) {
      // The cuts were collected in this same order and no time occurs twice, so one index and the
      // begin time are enough to recognise a cut gap.
      if (cut < cuts_.size() && cuts_[cut].begin == times[i - 1]) {
        x += kCutWidth;
        ++cut;
      } else {
        x += static_cast<double>(times[i] - times[i - 1]) * scale;
      }
      knots_.push_back({times[i], x});
    }
    scale_ = scale;
  }

  // Times outside the axis are held at its ends, which is how draw_row clips a span that is only
  // partly in the row. Inside a cut, time still runs linearly: for a cut from 10 s to 30 s drawn
  // from 500 to 526, 15 s lies at 506.5.
  double x(std::int64_t t) const {
    if (t <= knots_.front().t) return knots_.front().x;
    if (t >= knots_.back().t) return knots_.back().x;
    // The two returns above leave t strictly between the first and last knot, so upper_bound finds
    // a knot that has another before it and is not end().
    auto after = std::upper_bound(knots_.begin(), knots_.end(), t,
                                  [](std::int64_t value, const Knot& k) { return value < k.t; });
    auto before = after - 1;
    const double share = static_cast<double>(t - before->t) / static_cast<double>(after->t - before->t);
    return before->x + share * (after->x - before->x);
  }
  const std::vector<Cut>& cuts() const { return cuts_; }
  std::int64_t begin() const { return knots_.front().t; }
  std::int64_t end() const { return knots_.back().t; }
  double scale() const { return scale_; }  // px a nanosecond outside the cuts

 private:
  struct Knot {
    std::int64_t t;
    double x;
  };
  std::vector<Knot> knots_;
  std::vector<Cut> cuts_;
  double scale_ = 0;
};

// Collects SVG elements as text. SVG paints in document order, so what is added later covers what
// came before. Titles and words are escaped here; fills, attributes and styles go in as they are
// and must already be valid.
class Picture {
 public:
  void raw(const std::string& text) { out_ += text; }
  void rect(double x, double y, double w, double h, const std::string& fill,
            const std::string& attributes, const std::string& title) {
    // The minimum width keeps a span of no length, or one far below a pixel, visible. It also
    // keeps a negative width, which SVG does not allow, out of the file.
    out_ += "<rect x=\"" + number(x) + "\" y=\"" + number(y) + "\" width=\"" +
            number(std::max(w, 0.8)) + "\" height=\"" + number(h) + "\" fill=\"" + fill + "\"" +
            attributes + ">";
    if (!title.empty()) out_ += "<title>" + escaped(title) + "</title>";
    out_ += "</rect>\n";
  }
  void text(double x, double y, const std::string& words, const std::string& attributes = "") {
    out_ += "<text x=\"" + number(x) + "\" y=\"" + number(y) + "\"" + attributes + ">" +
            escaped(words) + "</text>\n";
  }
  void line(double x0, double y0, double x1, double y1, const std::string& style) {
    out_ += "<line x1=\"" + number(x0) + "\" y1=\"" + number(y0) + "\" x2=\"" + number(x1) +
            "\" y2=\"" + number(y1) + "\" " + style + "/>\n";
  }
  const std::string& text() const { return out_; }

 private:
  std::string out_;
};

// Builds the data attributes, with a leading space so that they can follow the fill directly.
// Nothing is escaped: the callers pass fixed words or the phase names set by phase_begun. A null
// kind leaves data-kind out.
std::string mark(const char* lane, const char* row, std::int64_t t, const char* kind = nullptr) {
  std::string attributes = std::string(" data-lane=\"") + lane + "\" data-row=\"" + row +
                           "\" data-t=\"" + milliseconds_text(t) + "\"";
  if (kind != nullptr) attributes += std::string(" data-kind=\"") + kind + "\"";
  return attributes;
}

// These words become the data-kind of a reply's mark. The last return covers a value outside the
// enumerators.
const char* reply_name(ReplyKind kind) {
  switch (kind) {
    case ReplyKind::kOk: return "ok";
    case ReplyKind::kResend: return "resend";
    case ReplyKind::kFail: return "fail";
    case ReplyKind::kNone: return "unanswered";
  }
  return "unanswered";
}

// A failed and an unanswered record share the red.
const char* reply_colour(ReplyKind kind) {
  switch (kind) {
    case ReplyKind::kOk: return "#31a354";
    case ReplyKind::kResend: return "#fd8d3c";
    default: return "#de2d26";
  }
}

// For example "12.345 ms  -> 3 bytes  wake-up"; the arrow points towards the radio for sent bytes,
// and the name is left out where the trace gives none.
std::string bytes_title(const Event& event) {
  std::string title = milliseconds_text(event.nanoseconds) + " ms  " +
                      (event.kind == EventKind::kSent ? "-> " : "<- ") +
                      std::to_string(event.bytes.size()) + " bytes";
  if (!event.name.empty()) title += "  " + event.name;
  return title;
}

// One row of lanes over `axis`, its top at `top`. Returns the row's height.
double draw_row(Picture& picture, const RunView& view, const TimeAxis& axis,
                const char* row, const std::string& caption, double top) {
  // The first 22 px hold the caption, then the lanes follow 20 px apart: lane 1 starts at top +
  // 42, and the bottom of the eight lanes is top + 182.
  const auto lane_y = [&](int lane) { return top + 22 + lane * (kLaneHeight + kLaneGap); };
  const double bottom = lane_y(kLaneCount);
  // Touching the axis at either end counts as visible; axis.x() then clips the part that lies
  // outside.
  const auto visible = [&](const Span& span) {
    return span.end >= axis.begin() && span.begin <= axis.end();
  };
  picture.text(kLeft, top + 14, caption, " font-weight=\"bold\"");
  for (int lane = 0; lane < kLaneCount; ++lane) {
    picture.text(8, lane_y(lane) + 12, kLanes[lane]);
    // The lane's pale background comes before all marks, or it would cover them.
    picture.rect(kLeft, lane_y(lane), kWidth - kLeft - kRight, kLaneHeight, "#f7f7f7", "", "");
  }
  // The phases as labelled bands.
  for (const Phase& phase : view.phases) {
    if (!visible(phase.span)) continue;
    const double x0 = axis.x(phase.span.begin);
    const double x1 = axis.x(phase.span.end);
    picture.rect(x0, lane_y(0), x1 - x0, kLaneHeight, phase_colour(phase.name),
                 mark("phase", row, phase.span.begin, phase.name.c_str()),
                 phase.name + ": " + seconds_text(phase.span.end - phase.span.begin) + " from " +
                     seconds_text(phase.span.begin));
    // Reckons 7 px a letter and leaves the name out where the band is too narrow: "watchdog wait"
    // has 13 letters and needs more than 91 px. The title still gives the name.
    if (x1 - x0 > 7.0 * static_cast<double>(phase.name.size())) {
      picture.text(x0 + 3, lane_y(0) + 12, phase.name, " font-size=\"11\"");
    }
  }
  // Vpp: on, or undefined (one line off), as the two lines give it.
  for (const Span& span : view.vpp_on) {
    if (!visible(span)) continue;
    picture.rect(axis.x(span.begin), lane_y(1), axis.x(span.end) - axis.x(span.begin),
                 kLaneHeight, "#de2d26", mark("vpp", row, span.begin, "on"),
                 "Vpp on for " + seconds_text(span.end - span.begin) + " from " +
                     seconds_text(span.begin));
  }
  // These share the lane with the spans above without covering them: Vpp counts as on when both
  // lines are off and as undefined when just one is, so the two never hold together.
  for (const Span& span : view.vpp_undefined) {
    if (!visible(span)) continue;
    // The hatching refers to the pattern with the id "undefined", which svg_text defines at the
    // head of the picture.
    picture.rect(axis.x(span.begin), lane_y(1), axis.x(span.end) - axis.x(span.begin),
                 kLaneHeight, "url(#undefined)", mark("vpp", row, span.begin, "undefined"),
                 "Vpp undefined (one line off) for " + seconds_text(span.end - span.begin));
  }
  // RTS and DTR: a band where the line is off.
  for (int which = 0; which < 2; ++which) {
    // 0 is RTS in lane 2 and 1 is DTR in lane 3, as in kLanes.
    const auto& spans = which == 0 ? view.rts_off : view.dtr_off;
    const char* lane = which == 0 ? "rts" : "dtr";
    for (const Span& span : spans) {
      if (!visible(span)) continue;
      picture.rect(axis.x(span.begin), lane_y(2 + which) + 4,
                   axis.x(span.end) - axis.x(span.begin), kLaneHeight - 8, "#3182bd",
                   mark(lane, row, span.begin, "off"),
                   std::string(which == 0 ? "RTS" : "DTR") + " off for " +
                       seconds_text(span.end - span.begin));
    }
  }
  for (const Span& span : view.breaks) {
    if (!visible(span)) continue;
    picture.rect(axis.x(span.begin), lane_y(4), axis.x(span.end) - axis.x(span.begin),
                 kLaneHeight, "#6a51a3", mark("break", row, span.begin),
                 "break of " + seconds_text(span.end - span.begin) + " at " +
                     seconds_text(span.begin));
  }
  // The bytes: each group where it was on the wire; records and replies by their outcome.
  std::vector<const RecordSend*> record_of_sent;
  // Both lists follow the order of the bursts. view_run awaits one reply at a time and drops the
  // wait when another command is sent, so replies come in the same order as their records.
  std::vector<const RecordSend*> record_of_reply;
  for (const RecordSend& send : view.records) {
    record_of_sent.push_back(&send);
    if (send.reply != nullptr) record_of_reply.push_back(&send);
  }
  // Compares addresses, not contents: an event is the same only if it is the very element of
  // trace.events that the view points to.
  const auto find = [](const std::vector<const RecordSend*>& sends, const Event* event,
                       bool reply) -> const RecordSend* {
    for (const RecordSend* send : sends) {
      if ((reply ? send->reply : send->sent) == event) return send;
    }
    return nullptr;
  };
  // Each index points to the next record or reply expected, which saves a search for every record
  // in a long run. Any other burst goes to find, which returns null when no record holds it. A
  // record skipped as not visible would leave the index behind, and find would still match the
  // later ones.
  std::size_t next_record = 0, next_reply = 0;
  for (int which = 0; which < 2; ++which) {
    const auto& bursts = which == 0 ? view.sent : view.received;
    for (const Burst& burst : bursts) {
      if (!visible(burst.shown)) continue;
      const Event& event = *burst.event;
      const RecordSend* send = nullptr;
      if (which == 0 && next_record < record_of_sent.size() &&
          record_of_sent[next_record]->sent == &event) {
        send = record_of_sent[next_record++];
      } else if (which == 1 && next_reply < record_of_reply.size() &&
                 record_of_reply[next_reply]->reply == &event) {
        send = record_of_reply[next_reply++];
      } else {
        send = find(which == 0 ? record_of_sent : record_of_reply, &event, which == 1);
      }
      std::string colour = which == 0 ? "#08519c" : "#54278f";
      const char* kind = nullptr;
      std::string title = bytes_title(event);
      if (send != nullptr) {
        // From here a burst that belongs to a record is coloured by its outcome.
        kind = which == 0 ? (send->resent ? "record-resent" : "record") : reply_name(send->kind);
        if (which == 0 && send->resent) colour = "#fd8d3c";
        // Tested after the resend colour, so red wins for a repeated record that failed or had no
        // known reply. A first send answered with RESEND keeps the blue of ordinary bytes; the
        // orange is on its reply and on the next send.
        if (which == 0 && send->kind != ReplyKind::kOk && send->kind != ReplyKind::kResend) {
          colour = "#de2d26";
        }
        if (which == 1) colour = reply_colour(send->kind);
        if (which == 0 && send->reply != nullptr) {
          title += ", answered after " + milliseconds_text(send->reply_after) + " ms";
        }
      } else if (which == 1 && (event.name == "FAIL" || event.name.find("refused") == 0 ||
                                event.name == "no loader reply")) {
        colour = "#de2d26";
        kind = "refusal";
      }
      // Drawn from the shown span, not the wire span. The time in data-t is the event's own: the
      // left edge of a sent group, but the right edge of a received one, whose bytes arrived
      // before they were read.
      picture.rect(axis.x(burst.shown.begin), lane_y(5 + which) + 2,
                   axis.x(burst.shown.end) - axis.x(burst.shown.begin), kLaneHeight - 4, colour,
                   mark(which == 0 ? "tx" : "rx", row, event.nanoseconds, kind), title);
    }
  }
  // The console's texts, the keys, the errors and the abort.
  for (const Event* event : view.consoles) {
    // A point in time is checked directly; as with spans, both ends of the axis belong to the row.
    if (event->nanoseconds < axis.begin() || event->nanoseconds > axis.end()) continue;
    picture.rect(axis.x(event->nanoseconds), lane_y(7) + 3, 1, kLaneHeight - 6, "#636363",
                 mark("console", row, event->nanoseconds),
                 milliseconds_text(event->nanoseconds) + " ms  " + event->text);
  }
  for (const Event* event : view.keys) {
    if (event->nanoseconds < axis.begin() || event->nanoseconds > axis.end()) continue;
    // The 6 px mark is centred on the key's time, and x - 3 puts its left edge there.
    const double x = axis.x(event->nanoseconds);
    picture.rect(x - 3, lane_y(7), 6, kLaneHeight, "#e6550d", mark("key", row, event->nanoseconds),
                 "key " + event->text + " at " + seconds_text(event->nanoseconds));
  }
  for (const Event* event : view.errors) {
    if (event->nanoseconds < axis.begin() || event->nanoseconds > axis.end()) continue;
    const double x = axis.x(event->nanoseconds);
    // An error runs down through all the lanes, so that it can be set against whatever happened at
    // that moment.
    picture.rect(x - 2, lane_y(0), 4, bottom - lane_y(0), "#de2d26",
                 mark("error", row, event->nanoseconds), "ERROR " + event->text);
  }
  if (view.abort != nullptr && view.abort->nanoseconds >= axis.begin() &&
      view.abort->nanoseconds <= axis.end()) {
    const double x = axis.x(view.abort->nanoseconds);
    // Starts 6 px above the lanes to stand out from the error marks and to meet its label, which
    // sits over the phase lane.
    picture.rect(x - 1, lane_y(0) - 6, 2, bottom - lane_y(0) + 6, "#a50f15",
                 mark("abort", row, view.abort->nanoseconds),
                 "abort requested at " + seconds_text(view.abort->nanoseconds) +
                     (view.abort->text.empty() ? "" : ": " + view.abort->text));
    picture.text(x + 3, lane_y(0) - 1, "abort", " font-size=\"11\" fill=\"#a50f15\"");
  }
  // The idle stretches drawn short, with their real length.
  double last_cut_label = -1000;
  bool lowered = false;
  for (const TimeAxis::Cut& cut : axis.cuts()) {
    const double x0 = axis.x(cut.begin);
    const double x1 = axis.x(cut.end);
    const double middle = (x0 + x1) / 2;
    // Leaves 4 px free at each side, so a 26 px cut shows 18 px of hatching between the marks of
    // its neighbours. It is drawn after them, and the half-transparent pattern lets them show
    // through.
    picture.rect(x0 + 4, lane_y(0) - 2, x1 - x0 - 8, bottom - lane_y(0) + 2,
                 "url(#cut)", mark("cut", row, cut.begin),
                 "drawn short: " + seconds_text(cut.end - cut.begin) + " with no line event");
    // Labels of cuts close together take turns on two lines.
    const bool crowded = middle - last_cut_label < 60;
    // Three cuts less than 60 px apart put their labels at 12, 34 and 12 px below the lanes. The
    // time labels stand between the two lines, at 26 px.
    picture.text(middle, bottom + (crowded && !lowered ? 34 : 12),
                 "+" + seconds_text(cut.end - cut.begin),
                 " font-size=\"10\" text-anchor=\"middle\" fill=\"#636363\"");
    lowered = crowded && !lowered;
    last_cut_label = middle;
  }
  // The time axis: a mark every so often outside the cuts, at the start of every stretch.
  const double y = bottom + 2;
  picture.line(kLeft, y, kWidth - kRight, y, "stroke=\"#636363\"");
  double last_label = -1000;
  // Drops a mark closer than 70 px to the last one, so the texts do not run into each other. That
  // works only if the calls go from left to right.
  const auto label = [&](std::int64_t t) {
    const double x = axis.x(t);
    if (x - last_label < 70) return;
    picture.line(x, y, x, y + 4, "stroke=\"#636363\"");
    picture.text(x, y + 24, seconds_text(t),
                 " font-size=\"10\" text-anchor=\"middle\"");
    last_label = x;
  };
  label(axis.begin());
  std::int64_t stretch_begin = axis.begin();
  const double scale = axis.scale();
  // The time that 120 px stand for: at 709 px a second, about 169 ms. It is 0 when nothing is
  // drawn to scale, and also when a nanosecond is wider than 120 px, as on an axis of one
  // nanosecond. The loop tests step > 0 because it would never end with a step of 0.
  const std::int64_t step = scale > 0 ? static_cast<std::int64_t>(120.0 / scale) : 0;
  std::vector<TimeAxis::Cut> cuts = axis.cuts();
  // An empty cut at the end of the axis lets the loop treat the last stretch like the others and
  // label the end.
  cuts.push_back({axis.end(), axis.end()});
  for (const TimeAxis::Cut& cut : cuts) {
    // Stops half a step, about 60 px, before the cut, so that the label at the cut's far end finds
    // room. A stretch shorter than that gets no marks here. The first t is often labelled already,
    // and label drops the repeat.
    for (std::int64_t t = stretch_begin; step > 0 && t + step / 2 < cut.begin; t += step) {
      label(t);
    }
    label(cut.end);
    stretch_begin = cut.end;
  }
  // The 40 px under the lanes hold the axis and both lines of labels, so a row is 222 px high.
  return bottom + 40 - top;
}

}  // namespace

// Lays the picture out from top to bottom, with top as the running height: headers, the whole run,
// the records if there are any, and the legend.
std::string svg_text(const Trace& trace, const RunView& view) {
  // The body is built first because the svg element, which must come before it, states the final
  // height.
  Picture body;
  double top = 8;
  body.text(kLeft, top + 14, "radprog run: " + trace.command_line,
            " font-weight=\"bold\" font-size=\"14\"");
  top += 18;
  for (const std::string& header : {trace.file.empty() ? "" : "file: " + trace.file,
                                    trace.port.empty() ? "" : "port: " + trace.port,
                                    "started " + trace.started}) {
    // A header the trace does not give takes no space.
    if (header.empty()) continue;
    body.text(kLeft, top + 14, header, " font-size=\"12\"");
    top += 16;
  }
  std::string end = view.closed ? "the port closed at " + seconds_text(view.end)
                                : "the trace ends at " + seconds_text(view.end) +
                                      " without the port's close";
  if (!view.last_console_line.empty()) end = "\"" + view.last_console_line + "\"; " + end;
  body.text(kLeft, top + 14, "end: " + end, " font-size=\"12\"");
  top += 24;

  // Besides the events, the axis gets the end of each sent group and the start of each received
  // one, so idle time is measured from the edge of the bytes. 96 bytes at 9600 bit/s take 100 ms;
  // if the next event is 340 ms after their write, 240 ms are left and nothing is cut.
  std::vector<std::int64_t> times;
  for (const Event& event : trace.events) times.push_back(event.nanoseconds);
  for (const Burst& burst : view.sent) times.push_back(burst.shown.end);
  for (const Burst& burst : view.received) times.push_back(burst.shown.begin);
  const TimeAxis whole(times, kLeft, kWidth - kRight, true);
  top += draw_row(body, view, whole, "run", "The whole run (idle stretches drawn short)",
                  top);
  if (!view.records.empty()) {
    const RecordSend& first = view.records.front();
    const RecordSend& last = view.records.back();
    // The zoom runs from the first record's write to the last one's reply. With no reply, the loop
    // below extends it to the end of the last send's own group, which would otherwise have no
    // width at the edge.
    std::int64_t end_time = last.reply != nullptr ? last.reply->nanoseconds : last.sent->nanoseconds;
    for (const Burst& burst : view.sent) {
      if (burst.event == last.sent) end_time = std::max(end_time, burst.shown.end);
    }
    const std::int64_t begin_time = first.sent->nanoseconds;
    // Without cuts, this row shows the pauses between records at their true length.
    const TimeAxis zoom({begin_time, end_time}, kLeft, kWidth - kRight, false);
    top += 10;
    top += draw_row(body, view, zoom, "records",
                    "The records: " + std::to_string(view.records.size()) + " sends in " +
                        seconds_text(end_time - begin_time),
                    top);
  }
  // The legend.
  top += 6;
  double x = kLeft;
  // The colours repeat the literals used in draw_row and its helpers, so a change there has to be
  // made here too. Red stands twice, since it has one meaning in the Vpp lane and another for
  // records.
  for (const auto& [colour, words] : std::vector<std::pair<std::string, std::string>>{
           {"#de2d26", "Vpp on"}, {"url(#undefined)", "Vpp undefined"},
           {"#3182bd", "line off"}, {"#6a51a3", "break"}, {"#08519c", "bytes to the radio"},
           {"#54278f", "bytes from the radio"}, {"#31a354", "record confirmed"},
           {"#fd8d3c", "resend"}, {"#de2d26", "refused or unanswered"}}) {
    body.rect(x, top, 12, 12, colour, "", "");
    body.text(x + 16, top + 10, words, " font-size=\"11\"");
    // Estimates the width of the words at 6.5 px a letter: "Vpp on" moves x on by 30 + 39 = 69 px.
    x += 30 + 6.5 * static_cast<double>(words.size());
  }
  top += 22;

  std::string out;
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  // By now top is the full height. The viewBox has the same size as the picture, so one unit is
  // one pixel until a viewer scales it.
  out += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + number(kWidth) + "\" height=\"" +
         number(top) + "\" viewBox=\"0 0 " + number(kWidth) + " " + number(top) +
         "\" font-family=\"sans-serif\" font-size=\"12\">\n";
  out += "<title>" + escaped("radprog run: " + trace.command_line) + "</title>\n";
  // draw_row and the legend refer to these two patterns by id, so an id can be renamed only
  // together with its url() references.
  out += "<defs>\n"
         "<pattern id=\"undefined\" width=\"6\" height=\"6\" patternUnits=\"userSpaceOnUse\">"
         "<rect width=\"6\" height=\"6\" fill=\"#fdae6b\"/>"
         "<path d=\"M0,6 L6,0\" stroke=\"#e6550d\" stroke-width=\"1.5\"/></pattern>\n"
         "<pattern id=\"cut\" width=\"8\" height=\"8\" patternUnits=\"userSpaceOnUse\">"
         "<rect width=\"8\" height=\"8\" fill=\"#ffffff\" fill-opacity=\"0.6\"/>"
         "<path d=\"M0,8 L8,0\" stroke=\"#969696\" stroke-width=\"1\"/></pattern>\n"
         "</defs>\n";
  // The white ground goes in before the body, or it would hide everything.
  out += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
  out += body.text();
  out += "</svg>\n";
  return out;
}

}  // namespace radprog_trace
