// The platform's own dialogs, for the window and the start-up: the folder
// picker and the message box (dialogs_gtk.cpp on Linux). Both are modal and
// synchronous; call them between frames, never while a frame is being built.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tervane::app::dialogs {

// A folder picker titled `title`, starting in `start` (its nearest existing
// ancestor when `start` does not exist yet; the picker's default when empty).
// nullopt when the player cancels or no picker can be shown.
std::optional<std::filesystem::path> pick_folder(std::string_view title, const std::filesystem::path& start);

// `start`, or its nearest existing ancestor; empty when nothing of it exists.
std::filesystem::path nearest_existing_folder(const std::filesystem::path& start);

// A message box with an information icon and one OK button, no owner window;
// returns once it is dismissed. Without a display the message goes to
// standard error instead.
void message_box(std::string_view title, std::string_view text);

// A message box with an error icon and one OK button, for a failure that ends
// the program before or while its window opens; returns once it is dismissed.
// Without a display nothing is shown (the caller has written the text to
// standard error).
void error_box(std::string_view title, std::string_view text);

}  // namespace tervane::app::dialogs
