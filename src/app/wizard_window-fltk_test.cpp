// The FLTK window itself, on a real display (ctest runs it under Xvfb): every text the
// program shows fits its control at the window's font, and the client ID box takes typed
// and pasted text as the form wants it.
#include "app/wizard_window-fltk.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "formats/text.h"
#include "run/client_id.h"
#include "run/window.h"
#include "testing/client_id_cases.h"
#include "toolkit/fltk.h"

namespace ql {
namespace {

struct Shown {
  Control control;
  std::string text;
};

TEST(FltkWindowTest, EveryTextTheProgramShowsFitsItsControl) {
  const std::unique_ptr<FltkWizardWindow> window = MakeFltkWizardWindow();
  const std::vector<Shown> texts = {
      // The status box: every text the run and the button put there.
      {Control::kTxtStatus, "Click 'Ok' if the above information is correct, otherwise 'Cancel'"},
      {Control::kTxtStatus, "Problems occurred during step 1 - see QLSTEP1.LOG for details"},
      {Control::kTxtStatus, "Step 1 successful"},
      {Control::kTxtStatus, "Checking that nothing stands in the way of the setup ..."},
      {Control::kTxtStatus, "The setup cannot start: 12 problems to deal with first"},
      {Control::kTxtStatus, "Obtaining client number ..."},
      {Control::kTxtStatus, "Posting initial FTP settings ....."},
      {Control::kTxtStatus, "Adding FTP settings for FTPPassword ....."},
      {Control::kTxtStatus, "Making temporary directory for downloads..."},
      {Control::kTxtStatus, "Problem creating temporary directories ..."},
      {Control::kTxtStatus, "Transferring files in from update service ...."},
      {Control::kTxtStatus, "Problem creating backup directory ..."},
      {Control::kTxtStatus, "Downloads NOT verified: no ManifestKey is set in QLSTEP1.INI"},
      {Control::kTxtStatus, "QLSTEP1.INI requires a ManifestKey but sets none"},
      {Control::kTxtStatus, "Unknown key in QLSTEP1.INI: [Service] ManifestKy"},
      {Control::kTxtStatus, "No QLSTEP1.INI: the built-in update server is used"},
      {Control::kTxtStatus, "No UpdateServerUrl in QLSTEP1.INI: the built-in server is used"},
      // The fixed labels and the captions the button takes.
      {Control::kLabel2, "Client ID"},
      {Control::kLblStatus, "Status"},
      {Control::kCmdSubmit, "&Submit"},
      {Control::kCmdSubmit, "&Ok"},
      {Control::kCmdSubmit, "&Start"},
      {Control::kCmdCancel, "&Cancel"},
      // A client ID as customers have them (a longer one scrolls in its box as typed).
      {Control::kTxtClientID, "Q70815-ABC"},
      // An account as the server gives it, and the folder shown at start.
      {Control::kLblCustomer, "Northwestern Orthodontic Associates of Portland"},
      {Control::kLblStateZip, "OR, 97201-1234"},
      {Control::kLblMessage,
       "Update the following folder:\r\nC:\\Program Files\\Quillon\\\r\n\r\n"
       "AccessType=ICNAMEDPROXY\r\nProxyHTTP=proxy.example.lan:3128"},
  };
  for (const Shown& shown : texts) {
    window->SetText(shown.control, shown.text);
    EXPECT_TRUE(window->ShowsWholeText(shown.control)) << shown.text;
  }
}

// Sends the window's client ID box an event as the toolkit would deliver it.
void Deliver(int event, const std::string& text) {
  Fl::e_text = const_cast<char*>(text.c_str());
  Fl::e_length = static_cast<int>(text.size());
  Fl::e_state = 0;
  Fl::focus()->handle(event);
}

TEST(FltkWindowTest, TheClientIdBoxTakesPrintableCharactersInCapitalsUpToItsLength) {
  const std::unique_ptr<WizardWindow> window = MakeWizardWindow();
  FormHandlers handlers;
  handlers.clientIdKey = ClientIdTypedCharacter;
  window->SetHandlers(handlers);
  ASSERT_TRUE(window->Show());
  window->SetFocus(Control::kTxtClientID);
  ASSERT_NE(Fl::focus(), nullptr);

  struct Case {
    const char* name;
    int event;
    std::string in;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"typed letters", FL_KEYBOARD, "a", "A"},
      {"a typed letter with an accent", FL_KEYBOARD, "\xc3\xa9", "\xc3\x89"},  // é gives É
      {"a character the code page lacks", FL_KEYBOARD, "\xd0\x96", ""},
      {"a pasted line break and tab", FL_PASTE, "ab\r\n-1\tc", "AB-1C"},
      {"a paste far too long", FL_PASTE, std::string(10000, 'q'),
       std::string(kClientIdMaxLength, 'Q')},
  };
  for (const Case& c : cases) {
    window->SetText(Control::kTxtClientID, "");
    Deliver(c.event, c.in);
    EXPECT_EQ(window->GetText(Control::kTxtClientID), c.shown) << c.name;
  }
  // The IDs the command line is tested with: pasted, the box takes what the unattended run
  // takes from --client-id.
  for (const testing::ClientIdCase& c : testing::ClientIdCases()) {
    window->SetText(Control::kTxtClientID, "");
    Deliver(FL_PASTE, c.given);
    EXPECT_EQ(Trim(window->GetText(Control::kTxtClientID)), c.id) << c.name;
  }

  // Once an account is shown for confirmation, nothing changes the box.
  window->SetText(Control::kTxtClientID, "AB-1");
  window->SetReadOnly(Control::kTxtClientID, true);
  Deliver(FL_KEYBOARD, "x");
  Deliver(FL_PASTE, "y");
  EXPECT_EQ(window->GetText(Control::kTxtClientID), "AB-1");
}

}  // namespace
}  // namespace ql
