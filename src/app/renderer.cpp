/*
 * Inserts a callback command ahead of the existing commands in each draw list.
 */
#include "app/renderer.hpp"

namespace tervane::app {

void call_at_head_of_each_list(ImDrawData* draw_data, ImDrawCallback callback, void* user_data) {
  for (int i = 0; i < draw_data->CmdListsCount; ++i) {
    ImVector<ImDrawCmd>& commands = draw_data->CmdLists[i]->CmdBuffer;
    ImDrawCmd command{};
    command.UserCallback = callback;
    command.UserCallbackData = user_data;
    // The callback shares the first command's clip rectangle; in an empty list it stays zero.
    if (!commands.empty()) command.ClipRect = commands.front().ClipRect;
    commands.insert(commands.begin(), command);
  }
}

}  // namespace tervane::app
