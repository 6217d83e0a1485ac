// What the client knows of a task's progress across its runs: the fraction
// to show, the time the task has run and an estimate of the time it still
// needs. Fed by the session's status messages and ticks; it reads no clock
// of its own, so that tests give it the times.
#ifndef DRENNIK_SIM_CLIENT_PROGRESS_VIEW_H
#define DRENNIK_SIM_CLIENT_PROGRESS_VIEW_H

#include <string>

class PROGRESS_VIEW {
  public:
    // A new run starts. A task that has just started reports a fraction of
    // 0 before it has read its own progress back: the fraction shown so far
    // stays until this run reports one above 0.
    void new_run() { holding_ = fraction_known_; }

    // A status message. fraction < 0: the message carried none.
    void report(double fraction, double cpu_time, double checkpoint_cpu_time);

    // Time is `t` seconds from the first start, and the task `running`
    // (neither suspended nor between runs). The task's elapsed time grows
    // by the time since the last call when the task was running then.
    void advance(double t, bool running);

    bool fraction_known() const { return fraction_known_; }
    double fraction() const { return fraction_; }  // 0..1
    double elapsed() const { return elapsed_; }
    double cpu_time() const { return cpu_time_; }
    double checkpoint_cpu_time() const { return checkpoint_cpu_time_; }
    // Seconds still needed at the rate the fraction grew over the task's
    // elapsed time since it was first known (or since it last went back);
    // < 0 when no rate is known yet.
    double time_left() const;

  private:
    bool fraction_known_ = false;
    bool holding_ = false;
    double fraction_ = 0;
    double cpu_time_ = 0;
    double checkpoint_cpu_time_ = 0;

    double elapsed_ = 0;
    bool ticked_ = false;
    double last_t_ = 0;
    bool last_running_ = false;

    double base_fraction_ = 0;  // where the rate is measured from
    double base_elapsed_ = 0;
    double reached_elapsed_ = 0;  // when the fraction shown was reached
};

// A duration as "M:SS", from an hour on "H:MM:SS"; "--" when negative.
std::string format_duration(double seconds);

#endif  // DRENNIK_SIM_CLIENT_PROGRESS_VIEW_H
