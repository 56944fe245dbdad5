// The progress display inside the card: a status row (the stage's title on
// the left, a figure in monospace on the right), a 6-point gap and a thin bar
// that fills with the run's fraction or sweeps while no fraction is known.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/progress_text.hpp"
#include "core/progress.hpp"

namespace tervane::app {

// What the display shows for one event.
struct ProgressStage {
  std::string title;
  std::string detail;
  std::optional<float> fraction;  // 0..1; nullopt: indeterminate (animated)
};
ProgressStage progress_stage(const PatchEvent& event);

// The filled part of a bar from x0 to x1: a determinate fraction fills from
// the left; an indeterminate bar shows a segment of 22 % of the width that
// sweeps across once every 1.6 s of `time` (seconds since start). nullopt
// when nothing is filled.
struct FilledSpan {
  float a = 0;
  float b = 0;
};
std::optional<FilledSpan> filled_span(float x0, float x1, std::optional<float> fraction, double time);

// The display's height: an 18-point status row, the 6-point gap and the
// 10-point bar. The card reserves the same height when there is no run.
inline constexpr float progress_height = 34.0f;
inline constexpr float status_row_height = 18.0f;
inline constexpr float bar_height = 10.0f;

// Draws the status row, the gap and the bar at the cursor, `width` wide. An
// indeterminate bar asks for the next frame.
void draw_progress(const PatchEvent& event, float width);

}  // namespace tervane::app
