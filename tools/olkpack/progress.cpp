/*
 * Shows progress on stderr in the form that ChooseProgressForm picks. Stage starts a labelled
 * stage and resets its timers. Update builds the stage's files and bytes line, and Within adds the
 * detail of one file's phase; Draw puts both on the same terminal line. lastDraw_ is one throttle
 * shared by both, so together they redraw at most once per 100 ms. Note and Clear erase the
 * redrawn line first, so plain lines never land on top of it.
 */
#include "progress.h"

#include <stdio.h>

#include <algorithm>

#include "report.h"
#include "system/host_system.h"

using Clock = std::chrono::steady_clock;

ProgressForm ChooseProgressForm(bool quiet) {
  if (quiet) return ProgressForm::kQuiet;
  return host::StderrIsTerminal() ? ProgressForm::kTerminal : ProgressForm::kLines;
}

std::string HumanBytes(uint64_t bytes) {
  char text[32];
  // Picks the largest unit the value reaches: 1536 gives "1.5 KiB", and 3 << 30 gives "3.00 GiB".
  if (bytes >= (1ull << 30))
    snprintf(text, sizeof text, "%.2f GiB", bytes / 1073741824.0);
  else if (bytes >= (1ull << 20))
    snprintf(text, sizeof text, "%.1f MiB", bytes / 1048576.0);
  else if (bytes >= (1ull << 10))
    snprintf(text, sizeof text, "%.1f KiB", bytes / 1024.0);
  else
    snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
  return text;
}

namespace {

std::string Duration(double seconds) {
  char text[32];
  // Rounds to the whole second, and from an hour on the seconds drop: 3725.4 gives "1h02m", and 75
  // gives "1m15s".
  const unsigned long long s = static_cast<unsigned long long>(seconds + 0.5);
  if (s >= 3600)
    snprintf(text, sizeof text, "%lluh%02llum", s / 3600, s / 60 % 60);
  else
    snprintf(text, sizeof text, "%llum%02llus", s / 60, s % 60);
  return text;
}

}  // namespace

// A command run by another (diff by installer) speaks as the one the user ran.
ProgressDisplay::ProgressDisplay(const char* command, ProgressForm form)
    : command_(report::Command().empty() ? command : report::Command()),
      form_(form),
      stageStart_(Clock::now()),
      lastDraw_() {}

ProgressDisplay::~ProgressDisplay() { Clear(); }

void ProgressDisplay::Stage(const std::string& text) {
  stage_ = text;
  counts_.clear();
  stageStart_ = Clock::now();
  // An epoch time point makes the next Update or Within draw at once rather than wait out the
  // throttle.
  lastDraw_ = Clock::time_point();
  if (form_ == ProgressForm::kLines) {
    fprintf(stderr, "olkpack %s: %s\n", command_.c_str(), text.c_str());
  } else if (form_ == ProgressForm::kTerminal) {
    fprintf(stderr, "\r\033[Kolkpack %s: %s", command_.c_str(), text.c_str());
    drawn_ = true;
  }
  fflush(stderr);
}

void ProgressDisplay::Update(uint64_t filesDone, uint64_t filesTotal, uint64_t bytesDone, uint64_t bytesTotal) {
  if (form_ != ProgressForm::kTerminal) return;
  // A count past its total is a fault of the caller, never shown.
  if (filesDone > filesTotal) filesDone = filesTotal;
  if (bytesDone > bytesTotal) bytesDone = bytesTotal;
  const Clock::time_point now = Clock::now();
  // A complete stage skips the throttle, so the final counts are always drawn.
  const bool complete = filesDone >= filesTotal && bytesDone >= bytesTotal;
  if (!complete && now - lastDraw_ < std::chrono::milliseconds(100)) return;
  const double elapsed = std::chrono::duration<double>(now - stageStart_).count();
  std::string line;
  if (filesTotal > 0) line += std::to_string(filesDone) + "/" + std::to_string(filesTotal) + " files, ";
  line += HumanBytes(bytesDone) + " of " + HumanBytes(bytesTotal);
  // A rate and an estimate only once there is something to go by.
  if (elapsed >= 0.5 && bytesDone > 0) {
    const double rate = bytesDone / elapsed;
    line += ", " + HumanBytes(static_cast<uint64_t>(rate)) + "/s";
    // Example: 50 MiB done in 2 s is 25 MiB/s, and with 150 MiB left that gives "0m06s left".
    if (!complete && bytesTotal > bytesDone) line += ", " + Duration((bytesTotal - bytesDone) / rate) + " left";
  }
  // Saved without the file detail, so Within can redraw the counts beside new detail.
  counts_ = line;
  if (!within_.file.empty()) line += "; " + DescribeWithin(now);
  Draw(now, line);
}

void ProgressDisplay::Within(const WorkWithin& work) {
  if (form_ == ProgressForm::kQuiet) return;
  const Clock::time_point now = Clock::now();
  // A new file or phase restarts its clock and its quarter count, and lifts the throttle.
  const bool fresh = work.file != within_.file || work.phase != within_.phase;
  within_ = work;
  if (fresh) {
    withinStart_ = now;
    quartersShown_ = 0;
    lastDraw_ = Clock::time_point();
  }
  if (work.file.empty()) return;
  if (form_ == ProgressForm::kLines) {
    // A log gets the phase's start and its quarters, not a stream of lines.
    const uint64_t quarters = work.total ? work.done * 4 / work.total : 0;
    if (!fresh && (quarters <= quartersShown_ || quarters >= 4)) return;
    quartersShown_ = quarters;
    fprintf(stderr, "olkpack %s: %s\n", command_.c_str(), DescribeWithin(now).c_str());
    fflush(stderr);
    return;
  }
  if (now - lastDraw_ < std::chrono::milliseconds(100)) return;
  std::string line = counts_.empty() ? DescribeWithin(now) : counts_ + "; " + DescribeWithin(now);
  Draw(now, line);
}

std::string ProgressDisplay::DescribeWithin(Clock::time_point now) const {
  const double elapsed = std::chrono::duration<double>(now - withinStart_).count();
  std::string text = within_.file + ": " + within_.phase;
  if (within_.total == 0) {
    // Nothing to count: the time it takes, against the estimate if any.
    if (elapsed >= 1) text += ", " + Duration(elapsed);
    if (within_.estimateSeconds > 0) {
      // With an estimate of 60 s, this reads "0m45s, about 0m15s left" at 45 s and "1m10s, longer
      // than the 1m00s estimated" at 70 s.
      if (elapsed < within_.estimateSeconds)
        text += ", about " + Duration(within_.estimateSeconds - elapsed) + " left";
      else
        text += ", longer than the " + Duration(within_.estimateSeconds) + " estimated";
    }
    return text;
  }
  const uint64_t done = std::min(within_.done, within_.total);
  text += " " + HumanBytes(done) + " of " + HumanBytes(within_.total);
  // Rate and time left appear only while the phase is partly done, so a finished phase shows just
  // its totals.
  if (elapsed >= 0.5 && done > 0 && done < within_.total) {
    const double rate = done / elapsed;
    text += ", " + HumanBytes(static_cast<uint64_t>(rate)) + "/s, " + Duration((within_.total - done) / rate) + " left";
  }
  return text;
}

void ProgressDisplay::Draw(Clock::time_point now, const std::string& line) {
  lastDraw_ = now;
  fprintf(stderr, "\r\033[Kolkpack %s: %s: %s", command_.c_str(), stage_.c_str(), line.c_str());
  fflush(stderr);
  drawn_ = true;
}

void ProgressDisplay::Note(const std::string& line) {
  if (form_ == ProgressForm::kQuiet) return;
  Clear();
  fprintf(stderr, "olkpack %s: %s\n", command_.c_str(), line.c_str());
  fflush(stderr);
}

void ProgressDisplay::Clear() {
  if (!drawn_) return;
  fputs("\r\033[K", stderr);
  fflush(stderr);
  drawn_ = false;
}
