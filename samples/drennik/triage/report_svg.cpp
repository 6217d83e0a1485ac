// The timeline as plain SVG 1.1: one lane per task, time running to the
// right from the task's first line, the VM's state as coloured bars,
// checkpoints as ticks and each run's exit as a marker with its status.
#include <cstdio>
#include <string>

#include "report.h"

namespace triage {

namespace {

// The lane labels have the 230 units on the left, and the plot runs from x = 230 to 950.
const double kLeft = 230, kPlotWidth = 720, kLaneHeight = 44, kTop = 56;

const char kRunningColour[] = "#3a9d23";
const char kSuspendedColour[] = "#e0b000";
const char kStoppedColour[] = "#b8b8b8";
const char kFailureColour[] = "#c62828";
const char kOtherExitColour[] = "#1f4e9c";

// Host text in XML: the five special characters escaped, and control
// characters and bytes outside ASCII (which need not be UTF-8) replaced, so
// the document stays well-formed whatever the log held.
std::string xml_text(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            // This works byte by byte, so a character that takes two bytes in UTF-8 becomes two
            // question marks.
            default: out += (c < 0x20 || c >= 0x7f) ? '?' : static_cast<char>(c);
        }
    }
    return out;
}

std::string num(double v) {
    char buf[32];
    snprintf(buf, sizeof(buf), "%.1f", v);
    return buf;
}

// The least width of 0.5 keeps a state of a few seconds visible on a scale of days. It also
// catches a negative width, which SVG does not allow, when the log's times run backwards.
std::string rect(double x, double y, double w, double h, const char* fill) {
    return "<rect x=\"" + num(x) + "\" y=\"" + num(y) + "\" width=\"" + num(w < 0.5 ? 0.5 : w) +
           "\" height=\"" + num(h) + "\" fill=\"" + fill + "\"/>\n";
}

// Only s is escaped. What goes into extra is written as it stands, so it has to be fixed markup
// that begins with a space, never text from a log.
std::string text_at(double x, double y, const std::string& s, const char* extra = "") {
    return "<text x=\"" + num(x) + "\" y=\"" + num(y) + "\"" + extra + ">" + xml_text(s) +
           "</text>\n";
}

// Maps a task's times to x. Each lane has its own t0 but the same span, so equal widths mean equal
// durations in all lanes. With t0 = 1000 and span = 3600, a time of 2800 lies halfway, at 230 +
// 0.5 * 720 = 590.
struct LANE {
    double t0, y;
    double span;
    double x(double t) const { return kLeft + (t - t0) / span * kPlotWidth; }
};

// Short enough to stand beside the marker; describe_end gives the full wording in its tooltip.
std::string short_end(const RUN_END& end) {
    switch (end.kind) {
        case END_FINAL: return std::to_string(end.status);
        case END_TEMPORARY: return "temp";
        case END_CRASH: return "193";
        case END_RETURNED: return "197";
        case END_NONE: break;
    }
    return "?";
}

// Walks the events with the colour in force and the time it began, and draws a bar only when the
// colour changes. For a start at 0, online at 60, suspend at 100 and exit at 160, that gives grey
// to 60, green to 100 and yellow to 160. A run without any clock reading draws nothing.
std::string draw_run(const RUN& run, const LANE& lane) {
    std::string s;
    if (run.first_time < 0) return s;
    const double bar_y = lane.y + 8, bar_h = 18;
    const char* colour = kStoppedColour;
    double from = run.first_time;
    for (const EVENT& e : run.events) {
        if (e.time < 0) continue;
        const char* next = colour;
        switch (e.kind) {
            case EVENT_ONLINE:
            case EVENT_RESUME: next = kRunningColour; break;
            case EVENT_SUSPEND: next = kSuspendedColour; break;
            case EVENT_STOP:
            case EVENT_OFFLINE:
            case EVENT_EXIT: next = kStoppedColour; break;
            default: break;
        }
        // Events that keep the colour, such as a stop followed by an exit, are merged into one
        // bar.
        if (next != colour) {
            s += rect(lane.x(from), bar_y, lane.x(e.time) - lane.x(from), bar_h, colour);
            colour = next;
            from = e.time;
        }
    }
    // The last bar runs to the last line and not to the last event, since a run may go on writing
    // after it.
    s += rect(lane.x(from), bar_y, lane.x(run.last_time) - lane.x(from), bar_h, colour);
    // A second pass, because SVG paints in document order and a tick drawn earlier would lie under
    // the next bar.
    for (const EVENT& e : run.events) {
        if (e.time < 0 || e.kind != EVENT_CHECKPOINT) continue;
        const double x = lane.x(e.time);
        s += "<line x1=\"" + num(x) + "\" y1=\"" + num(bar_y - 4) + "\" x2=\"" + num(x) +
             "\" y2=\"" + num(bar_y + bar_h + 4) + "\" stroke=\"#000000\" stroke-width=\"1.5\">"
             "<title>checkpoint</title></line>\n";
    }
    // The exit: where the run's last line is.
    const double x = lane.x(run.last_time);
    // Relies on SEVERITY being ordered worst first, so this covers failure and unknown. A run
    // without a cause gets the other colour.
    const bool bad = run.cause && run.cause->severity <= SEVERITY_UNKNOWN;
    const char* fill = bad ? kFailureColour : kOtherExitColour;
    s += "<polygon points=\"" + num(x) + "," + num(bar_y - 6) + " " + num(x - 5) + "," +
         num(bar_y - 14) + " " + num(x + 5) + "," + num(bar_y - 14) + "\" fill=\"" + fill +
         "\"><title>" + xml_text(describe_end(run.end)) + "</title></polygon>\n";
    s += text_at(x + 6, bar_y - 7, short_end(run.end),
                 " font-size=\"10\" font-family=\"sans-serif\"");
    return s;
}

// The three colour samples stand 160 units apart, at 230, 390 and 550, which puts the checkpoint
// sample at 710 and the exit marker at 810.
std::string legend(double y) {
    std::string s;
    double x = kLeft;
    const struct {
        const char* colour;
        const char* label;
    } items[] = {{kRunningColour, "running"},
                 {kSuspendedColour, "suspended"},
                 {kStoppedColour, "stopped / not yet online"}};
    for (const auto& item : items) {
        s += rect(x, y - 10, 14, 10, item.colour);
        s += text_at(x + 18, y, item.label, " font-size=\"11\" font-family=\"sans-serif\"");
        x += 160;
    }
    s += "<line x1=\"" + num(x + 7) + "\" y1=\"" + num(y - 12) + "\" x2=\"" + num(x + 7) +
         "\" y2=\"" + num(y + 2) + "\" stroke=\"#000000\" stroke-width=\"1.5\"/>\n";
    s += text_at(x + 14, y, "checkpoint", " font-size=\"11\" font-family=\"sans-serif\"");
    x += 100;
    s += "<polygon points=\"" + num(x + 5) + "," + num(y) + " " + num(x) + "," + num(y - 9) + " " +
         num(x + 10) + "," + num(y - 9) + "\" fill=\"" + kFailureColour + "\"/>\n";
    s += text_at(x + 14, y, "exit with its status (red: failure or unknown end)",
                 " font-size=\"11\" font-family=\"sans-serif\"");
    return s;
}

}  // namespace

std::string tasks_svg(const std::vector<TASK>& tasks) {
    // Starting from one second keeps LANE::x from dividing by zero when a task's lines all have
    // the same time.
    double span = 1;
    for (const TASK& task : tasks) {
        double t0 = -1, t1 = -1;
        for (const RUN& run : task.runs) {
            if (run.first_time < 0) continue;
            if (t0 < 0) t0 = run.first_time;
            t1 = run.last_time;
        }
        if (t0 >= 0 && t1 - t0 > span) span = t1 - t0;
    }
    // Three tasks give 56 + 3 * 44 + 50 = 238; the last 50 units hold the legend.
    const double height = kTop + kLaneHeight * static_cast<double>(tasks.size()) + 50;
    const double width = kLeft + kPlotWidth + 40;
    std::string s =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" +
        num(width) + "\" height=\"" + num(height) + "\" viewBox=\"0 0 " + num(width) + " " +
        num(height) + "\">\n<title>drennik task timeline</title>\n";
    // The background has to come first, or it would cover everything painted before it.
    s += rect(0, 0, width, height, "#ffffff");
    s += text_at(10, 20, "drennik task timeline (each lane from its task's first line)",
                 " font-size=\"14\" font-family=\"sans-serif\"");
    // The time axis, shared in scale, not in origin.
    for (int i = 0; i <= 4; ++i) {
        const double x = kLeft + kPlotWidth * i / 4.0;
        s += "<line x1=\"" + num(x) + "\" y1=\"" + num(kTop - 14) + "\" x2=\"" + num(x) +
             "\" y2=\"" + num(height - 44) + "\" stroke=\"#e4e4e4\"/>\n";
        s += text_at(x - 10, kTop - 18, std::to_string(static_cast<long>(span * i / 4)) + " s",
                     " font-size=\"10\" font-family=\"sans-serif\"");
    }
    for (size_t i = 0; i < tasks.size(); ++i) {
        const TASK& task = tasks[i];
        // A t0 of -1 means that no run has a time. Such a task still gets its label and cause, but
        // no bars, since x() would have no origin to work from.
        LANE lane{-1, kTop + kLaneHeight * static_cast<double>(i), span};
        for (const RUN& run : task.runs) {
            if (run.first_time >= 0) {
                lane.t0 = run.first_time;
                break;
            }
        }
        std::string label = task.name;
        // Keeps the end of the name, where paths under one folder differ. A name of 40 characters
        // loses its first 9, and with the dots the label has 34 again.
        if (label.size() > 34) label = "..." + label.substr(label.size() - 31);
        s += text_at(8, lane.y + 21, label, " font-size=\"11\" font-family=\"sans-serif\"");
        const RUN* last = task.last_run();
        if (last && last->cause) {
            s += text_at(8, lane.y + 34, last->cause->key,
                         " font-size=\"9\" font-family=\"sans-serif\" fill=\"#555555\"");
        }
        if (lane.t0 < 0) continue;
        for (const RUN& run : task.runs) s += draw_run(run, lane);
    }
    s += legend(height - 16);
    return s + "</svg>\n";
}

}  // namespace triage
