// window_text TITLE: prints the texts that the system holds for every visible top-level
// window with exactly that title and for each of its controls, so that the end-to-end tests
// under Wine read what the window shows from the window itself (WM_GETTEXT), never from a
// picture of it.
//
// Output, one line each:
//   window <handle in hex>
//   control <id> <class> <text> <fits>        (tab-separated)
// where fits is 1 when the control shows its whole text (see Fits), else 0.
// In texts a backslash, CR, LF and tab are written as \\, \r, \n and \t.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string Escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// WM_GETTEXT reaches another process's standard controls: the system copies the text across.
// A program busy in a handler answers once it is done; a short wait keeps this program from
// hanging on it, and the tests ask again.
std::string TextOf(HWND window) {
  constexpr UINT kWaitMs = 5000;
  DWORD_PTR length = 0;
  if (!SendMessageTimeoutA(window, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, kWaitMs, &length)) {
    return "";
  }
  std::vector<char> buffer(static_cast<std::size_t>(length) + 1, '\0');
  DWORD_PTR got = 0;
  if (!SendMessageTimeoutA(window, WM_GETTEXT, static_cast<WPARAM>(buffer.size()),
                           reinterpret_cast<LPARAM>(buffer.data()), SMTO_ABORTIFHUNG, kWaitMs,
                           &got)) {
    return "";
  }
  return std::string(buffer.data(), static_cast<std::size_t>(got));
}

std::string ClassOf(HWND window) {
  char name[256] = {};
  GetClassNameA(window, name, static_cast<int>(sizeof name));
  return name;
}

// Whether a text box shows its whole text, as the box itself lays it out (its own font and
// margins, which another process cannot select into a device context of its own): the box
// scrolled to its start, its last character must end inside it. Labels and buttons are
// laid out by the window to fit and count as fitting.
bool Fits(HWND control, const std::string& text) {
  if (ClassOf(control) != "Edit" || text.size() < 2) return true;
  RECT area{};
  GetClientRect(control, &area);
  const LRESULT margins = SendMessageA(control, EM_GETMARGINS, 0, 0);
  const auto xOf = [control](std::size_t index) {
    return static_cast<short>(LOWORD(SendMessageA(control, EM_POSFROMCHAR, index, 0)));
  };
  const int first = xOf(0);
  const int last = xOf(text.size() - 1);
  // The last character's width: the average one's, which is what a cut-off text exceeds.
  const int average = (last - first) / static_cast<int>(text.size() - 1);
  return first >= 0 && last + average <= area.right - static_cast<int>(HIWORD(margins));
}

BOOL CALLBACK PrintControl(HWND control, LPARAM) {
  const std::string text = TextOf(control);
  std::printf("control\t%d\t%s\t%s\t%d\n", GetDlgCtrlID(control), ClassOf(control).c_str(),
              Escaped(text).c_str(), Fits(control, text) ? 1 : 0);
  return TRUE;
}

BOOL CALLBACK PrintWindowWithTitle(HWND window, LPARAM title) {
  if (IsWindowVisible(window) && TextOf(window) == reinterpret_cast<const char*>(title)) {
    std::printf("window\t%llx\n",
                static_cast<unsigned long long>(reinterpret_cast<ULONG_PTR>(window)));
    EnumChildWindows(window, PrintControl, 0);
  }
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: window_text TITLE\n");
    return 2;
  }
  EnumWindows(PrintWindowWithTitle, reinterpret_cast<LPARAM>(argv[1]));
  return std::fflush(stdout) == 0 ? 0 : 1;
}
