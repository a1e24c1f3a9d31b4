/*
 * Stands in for the real window: setters store what the logic shows in public fields for tests to
 * inspect, and message boxes take their answers from a queue filled beforehand.
 */
#include "testing/scripted_window.h"

namespace ql::testing {

ScriptedWindow::ScriptedWindow() {
  texts[Control::kLabel2] = "Client ID";
  texts[Control::kCmdSubmit] = "&Submit";
  texts[Control::kCmdCancel] = "&Cancel";
  texts[Control::kLblStatus] = "Status";
}

void ScriptedWindow::Answer(std::initializer_list<MsgAnswer> answers) {
  script_.insert(script_.end(), answers.begin(), answers.end());
}

MsgAnswer ScriptedWindow::MessageBox(const std::string& text, MsgIcon icon, MsgButtons buttons,
                                     const std::string& title) {
  // busy is copied now, because the logic may change it after the box closes.
  messages.push_back({text, icon, buttons, title, busy});
  if (script_.empty()) return MsgAnswer::kOk;
  MsgAnswer a = script_.front();
  script_.pop_front();
  return a;
}

std::string ScriptedWindow::GetText(Control control) {
  // Asking for a control without a text adds an empty entry to texts.
  return texts[control];
}

void ScriptedWindow::SetText(Control control, const std::string& text) {
  texts[control] = text;
}

void ScriptedWindow::SetSelection(Control control, int start, int length) {
  (void)control;
  selStart = start;
  selLength = length;
}

void ScriptedWindow::SetFocus(Control control) {
  focus = control;
}

void ScriptedWindow::Repaint(Control control) {
  if (control == Control::kTxtStatus) repaintedStatus.push_back(texts[control]);
}

void ScriptedWindow::SetEnabled(Control control, bool isEnabled) {
  enabled[control] = isEnabled;
}

void ScriptedWindow::Move(int x, int y) {
  left = x;
  top = y;
}

void ScriptedWindow::EndProcess() {
  ended = true;
  // ended is set before the throw, so it holds even after the stack has unwound.
  throw ProcessEnded{};
}

std::tm TestTime() {
  std::tm t{};
  // tm_year counts from 1900 and tm_mon from 0, so 11 is December.
  t.tm_year = 2026 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 12;
  t.tm_hour = 21;
  t.tm_min = 24;
  t.tm_sec = 46;
  t.tm_isdst = -1;
  return t;
}

}  // namespace ql::testing
