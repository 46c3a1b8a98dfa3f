/*
 * Checks the application menu, the tray, the global shortcut and the automatic-update preference
 * file through a running program on the headless desktop. Most tests use the ProgramTest fixture,
 * which starts a fresh RunningProgram in SetUp, so each test gets its own temporary config, data
 * and runtime folders; tests that must lay out files or make a desktop service fail before start
 * build their own RunningProgram instead. Input arrives as simulated key presses, tray events,
 * tray item choices and shortcut presses, and results are read back from the desktop's window and
 * tray records, the Updates state and the preference file on disk. Log lines are checked by
 * capturing standard error around a start or a save.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "harness.h"
#include "main/app_menu.h"
#include "main/main_window.h"
#include "main/shortcut.h"
#include "main/states.h"
#include "platform/shortcut.h"
#include "main/tray_images.h"
#include "updates/preference.h"
#include "updates/state.h"

namespace murvane_desktop {
namespace {

using testing::RunningProgram;

// The same reader as in the window tests, repeated because each file's anonymous namespace is
// separate.
double zoom_factor(const App& app) { return app.state<ZoomLevel>().lock()->factor; }

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// SetUp asserts a successful start, so a failed start ends the test before its body runs;
// preference_file is where the tests expect the preference to sit under the temporary config home.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(program.start()); }
  headless::Desktop& desktop() { return program.desktop(); }
  const App& app() { return program.app(); }
  std::filesystem::path preference_file() { return program.dir() / "config" / "com.brevonta.murvane" / "updates.json"; }
  RunningProgram program;
};

// ---- the application menu ----

TEST_F(ProgramTest, MenuIsAttachedWithItsBarHidden) {
  // Every top-level entry is taken as a submenu; std::get throws if one is not, and the test
  // fails.
  auto window = desktop().window("main");
  ASSERT_TRUE(window->menu);
  EXPECT_TRUE(window->menu_hidden);
  std::vector<std::string> titles;
  for (const auto& entry : window->menu->entries) titles.push_back(std::get<std::shared_ptr<const Submenu>>(entry)->title);
  EXPECT_EQ(titles, (std::vector<std::string>{"File", "Edit", "View", "Help"}));
}

TEST_F(ProgramTest, ControlQQuitsWithExitCodeZero) {
  // The quit path ends the loop with code 0 and sets Quitting, the flag that lets the main window
  // close instead of hiding.
  EXPECT_TRUE(desktop().press_keys("main", "CmdOrCtrl+Q"));
  EXPECT_EQ(program.wait_for_exit(), 0);
  EXPECT_TRUE(app().state<Quitting>().flag.load());
}

TEST_F(ProgramTest, ControlWHidesAndTheTrayBringsTheWindowBack) {
  // Since Quitting is not set, this hides the window rather than closing it, which is why the tray
  // can bring it back.
  EXPECT_TRUE(desktop().press_keys("main", "CmdOrCtrl+W"));
  EXPECT_FALSE(desktop().window("main")->visible);
  // Pressing the left button does nothing until it is released; the right button never shows.
  desktop().tray_event("main", TrayEvent{TrayEvent::Kind::Click, MouseButton::Left, ButtonState::Down});
  desktop().tray_event("main", TrayEvent{TrayEvent::Kind::Click, MouseButton::Right, ButtonState::Up});
  desktop().tray_event("main", TrayEvent{TrayEvent::Kind::DoubleClick, MouseButton::Left, ButtonState::Up});
  EXPECT_FALSE(desktop().window("main")->visible);
  // Only a left single click on release shows the window, and it also focuses it.
  desktop().tray_event("main", TrayEvent{TrayEvent::Kind::Click, MouseButton::Left, ButtonState::Up});
  auto window = desktop().window("main");
  EXPECT_TRUE(window->visible);
  EXPECT_TRUE(window->focused);
}

TEST_F(ProgramTest, ZoomKeysStepAndReset) {
  // Eleven presses reach 2.853116706110003 and the twelfth is held at 3.0, the same values as
  // calling zoom_by directly; ten out-steps from 1.0 would go below 0.5, so the factor stops there
  // and the window shows it too.
  for (int i = 0; i < 11; ++i) desktop().press_keys("main", "CmdOrCtrl+Plus");
  EXPECT_EQ(zoom_factor(app()), 2.853116706110003);
  desktop().press_keys("main", "CmdOrCtrl+Plus");
  EXPECT_EQ(zoom_factor(app()), 3.0);
  EXPECT_TRUE(desktop().press_keys("main", "CmdOrCtrl+0"));
  EXPECT_EQ(zoom_factor(app()), 1.0);
  for (int i = 0; i < 10; ++i) desktop().press_keys("main", "CmdOrCtrl+-");
  EXPECT_EQ(zoom_factor(app()), 0.5);
  EXPECT_EQ(desktop().window("main")->zoom, 0.5);
}

TEST_F(ProgramTest, NewChatAndReconnectNavigate) {
  // New chat goes to the remote home address and Reconnect to the local index page; each change is
  // read from the window's current address.
  EXPECT_TRUE(desktop().press_keys("main", "CmdOrCtrl+N"));
  EXPECT_EQ(desktop().window("main")->address, "https://murvane.com/");
  EXPECT_TRUE(desktop().press_keys("main", "CmdOrCtrl+R"));
  EXPECT_EQ(desktop().window("main")->address, "http://murvane.localhost/index.html");
}

TEST_F(ProgramTest, HelpPagesOpenInTheBrowserAndUnknownIdsDoNothing) {
  // Menu events are dispatched by id: an unknown id and the title-cased Quit, which is not the
  // quit item's id, both do nothing, so the flag stays false; open_company and the tray's
  // open_docs each add one browser opening, in that order.
  program.on_ui([](const App& a) {
    handle_menu_event(a, MenuEvent{"open_company"});
    handle_menu_event(a, MenuEvent{"no_such_item"});
    handle_menu_event(a, MenuEvent{"Quit"});
  });
  EXPECT_TRUE(desktop().choose_tray_item("main", "open_docs"));
  EXPECT_EQ(desktop().opened_in_browser(),
            (std::vector<std::string>{"https://brevonta.ai/company", "https://docs.murvane.com/docs"}));
  EXPECT_FALSE(app().state<Quitting>().flag.load());
}

// ---- the tray ----

TEST_F(ProgramTest, TrayHasItsIdTooltipAndTenEntries) {
  // The tray is looked up by the same label as the window.
  auto tray = desktop().tray("main");
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->tooltip, "Murvane");
  EXPECT_FALSE(tray->menu_on_left_click);
  std::vector<std::string> entries;
  // Each item becomes id|text, with |check added for check items, and any other entry becomes a
  // dash, so the expected list fixes order, separators and which entry is a check item.
  for (const auto& entry : tray->menu.entries) {
    if (const auto* item = std::get_if<MenuItem>(&entry)) {
      entries.push_back(item->id() + "|" + item->text() + (item->is_check() ? "|check" : ""));
    } else {
      entries.push_back("-");
    }
  }
  EXPECT_EQ(entries, (std::vector<std::string>{"tray_open|Open Murvane", "new_chat|New chat", "reconnect|Reconnect", "-",
                                                "open_docs|Developer docs", "-",
                                                "check_updates|Check for updates\u2026",
                                                "auto_updates|Install updates automatically|check", "-",
                                                "quit|Quit Murvane"}));
  // The Updates state holds the very check and automatic items of the tray; with no preference
  // file yet, the automatic one starts checked.
  auto updates = app().state<updates::Updates>().lock();
  ASSERT_TRUE(updates->check_item && updates->auto_item);
  EXPECT_EQ(updates->check_item->id(), "check_updates");
  EXPECT_TRUE(*updates->auto_item->is_checked());  // no updates.json yet
}

TEST_F(ProgramTest, TrayImageFollowsTheTheme) {
  // Images are compared by the address of their pixel data, so the tray must hold the buffer the
  // image function returns. It starts dark, turns light with a light theme, and falls back to dark
  // when reading the window theme fails even though the theme is light.
  EXPECT_EQ(desktop().tray("main")->image.rgba.data(), dark_tray_image().rgba.data());
  desktop().change_theme(Theme::Light);
  EXPECT_EQ(desktop().tray("main")->image.rgba.data(), light_tray_image().rgba.data());
  desktop().failures().window_theme = true;
  desktop().change_theme(Theme::Light);
  EXPECT_EQ(desktop().tray("main")->image.rgba.data(), dark_tray_image().rgba.data());
}

TEST_F(ProgramTest, TrayQuitQuitsLikeControlQ) {
  // Choosing quit in the tray ends the loop with exit code 0, as CmdOrCtrl+Q does.
  EXPECT_TRUE(desktop().choose_tray_item("main", "quit"));
  EXPECT_EQ(program.wait_for_exit(), 0);
}

TEST_F(ProgramTest, AutomaticInstallationToggleWritesThePreference) {
  // Each choice flips the check and rewrites the file in full, first to false and then to true.
  // The final size of 19 bytes shows that the true text replaced the 20-byte false one rather than
  // being written over its start.
  EXPECT_TRUE(desktop().choose_tray_item("main", "auto_updates"));
  EXPECT_EQ(read_file(preference_file()), "{\"automatic\":false}\n");
  EXPECT_FALSE(updates::read_auto_update_preference(app()));
  EXPECT_TRUE(desktop().choose_tray_item("main", "auto_updates"));
  EXPECT_EQ(read_file(preference_file()), "{\"automatic\":true}\n");
  EXPECT_EQ(std::filesystem::file_size(preference_file()), 19u);
}

TEST(TrayStartTest, TheCheckItemFollowsTheSavedPreference) {
  RunningProgram program;
  // The file is written before start, with blanks the reader accepts, so the automatic item comes
  // up unchecked.
  const auto folder = program.dir() / "config" / "com.brevonta.murvane";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "updates.json") << "{ \"automatic\" : false }";
  ASSERT_TRUE(program.start());
  auto updates = program.app().state<updates::Updates>().lock();
  EXPECT_FALSE(*updates->auto_item->is_checked());
}

// ---- the preference file ----

struct PreferenceCase {
  const char* name;
  std::optional<std::string> content;  // none: no file
  // The value read_auto_update_preference must return for this content.
  bool expected;
};

void PrintTo(const PreferenceCase& c, std::ostream* os) { *os << c.name; }

class PreferenceTest : public ::testing::TestWithParam<PreferenceCase> {};

// {"automatic":false} padded with blanks to `size` bytes.
std::string padded_false(std::size_t size) {
  // Starts from the 19-byte text and pads it with spaces; a size under 19 would cut the text
  // instead.
  std::string text = "{\"automatic\":false}";
  text.resize(size, ' ');
  return text;
}

TEST_P(PreferenceTest, Reads) {
  // The file is written after start, so this tests the reader itself and not the tray item's first
  // state; with no content, no file is made at all.
  RunningProgram program;
  ASSERT_TRUE(program.start());
  const auto folder = program.dir() / "config" / "com.brevonta.murvane";
  if (GetParam().content) {
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "updates.json", std::ios::binary) << *GetParam().content;
  }
  EXPECT_EQ(updates::read_auto_update_preference(program.app()), GetParam().expected);
}

// Only a whole file that is one JSON object whose automatic member is the boolean false reads
// false. Any other value type, trailing text even after a NUL, bytes that are not UTF-8 or a file
// longer than kPreferenceFileLimit reads true. Unknown members are skipped even when their numbers
// overflow a double, while automatic set to such a number still counts as true.
INSTANTIATE_TEST_SUITE_P(
    Files, PreferenceTest,
    ::testing::Values(PreferenceCase{"missing", std::nullopt, true},
                      PreferenceCase{"false", "{\"automatic\":false}\n", false},
                      PreferenceCase{"false_with_blanks", " { \"automatic\" :\tfalse } \n", false},
                      PreferenceCase{"true", "{\"automatic\":true}", true},
                      PreferenceCase{"other_members_ignored", "{\"x\":1,\"automatic\":false}", false},
                      PreferenceCase{"number", "{\"automatic\":0}", true},
                      PreferenceCase{"text", "{\"automatic\":\"false\"}", true},
                      PreferenceCase{"null", "{\"automatic\":null}", true},
                      PreferenceCase{"text_after", "{\"automatic\":false} x", true},
                      PreferenceCase{"nul_then_text", std::string("{\"automatic\":false}\0 x", 22), true},
                      PreferenceCase{"nul_at_the_end", std::string("{\"automatic\":false}\n\0", 21), true},
                      PreferenceCase{"empty", "", true},
                      PreferenceCase{"array", "[false]", true},
                      PreferenceCase{"not_utf8", "{\"automatic\":false,\"\xff\":1}", true},
                      // A member the reader does not know is ignored, whatever number it holds.
                      PreferenceCase{"unknown_member_beyond_a_double", "{\"automatic\": false, \"x\": 1e400}", false},
                      PreferenceCase{"nested_beyond_a_double",
                                     "{\"x\":[-1E+999,{\"y\":0.5e-999}],\"z\":" + std::string(400, '9') +
                                         ",\"automatic\":false}",
                                     false},
                      PreferenceCase{"automatic_beyond_a_double", "{\"automatic\":1e400}", true},
                      PreferenceCase{"at_the_bound", padded_false(updates::kPreferenceFileLimit), false},
                      PreferenceCase{"beyond_the_bound", padded_false(updates::kPreferenceFileLimit + 1), true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct PreferenceNameCase {
  const char* name;
  // make puts something other than a regular file at the preference path; problem and failure are
  // the texts expected after the path in the start log line and after the colon in the save log
  // line.
  std::function<void(const std::filesystem::path& at)> make;
  std::string problem;  // as the log line at start tells it
  std::string failure;  // as the log line of the save tells it
};

void PrintTo(const PreferenceNameCase& c, std::ostream* os) { *os << c.name; }

class PreferenceNameTest : public ::testing::TestWithParam<PreferenceNameCase> {};

// What stands at the name is neither read nor replaced: automatic installation stays on,
// and the user's click is taken but cannot be saved.
TEST_P(PreferenceNameTest, IsNotReadNorReplaced) {
  RunningProgram program;
  const auto at = program.dir() / "config" / "com.brevonta.murvane" / "updates.json";
  std::filesystem::create_directories(at.parent_path());
  GetParam().make(at);
  // Taken with symlink_status so that the link itself, not its target, is compared after the save.
  const auto kind = std::filesystem::symlink_status(at).type();
  ::testing::internal::CaptureStderr();
  // Start logs the problem once and leaves automatic installation on; choosing the item then flips
  // the check and tries to save, which logs the failure.
  ASSERT_TRUE(program.start());
  EXPECT_TRUE(*program.app().state<updates::Updates>().lock()->auto_item->is_checked());
  EXPECT_TRUE(program.desktop().choose_tray_item("main", "auto_updates"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[updates] the preference is not read and counts as automatic: " + at.string() + " " +
                GetParam().problem + "\n[updates] could not save the preference: " + GetParam().failure + "\n");
  // The item stays unchecked even though the save failed.
  EXPECT_FALSE(*program.app().state<updates::Updates>().lock()->auto_item->is_checked());
  // The thing at the name keeps its kind and the folder holds nothing beside it, so the save left
  // no extra file behind.
  EXPECT_EQ(std::filesystem::symlink_status(at).type(), kind);
  std::vector<std::string> names;
  for (const auto& item : std::filesystem::directory_iterator(at.parent_path())) {
    names.push_back(item.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"updates.json"});
}

// The link to a device is reported by what it points at, so the reader follows links before it
// judges the kind, as the next test also shows.
INSTANTIATE_TEST_SUITE_P(
    Names, PreferenceNameTest,
    ::testing::Values(PreferenceNameCase{"folder", [](const auto& at) { std::filesystem::create_directories(at / "x"); },
                                         "is a folder, not a regular file", "Is a directory"},
                      PreferenceNameCase{"named_pipe", [](const auto& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); },
                                         "is a named pipe, not a regular file", "Not a regular file"},
                      PreferenceNameCase{"link_to_dev_zero",
                                         [](const auto& at) { std::filesystem::create_symlink("/dev/zero", at); },
                                         "is a character device, not a regular file", "Not a regular file"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(PreferenceLinkTest, AFileKeptElsewhereIsReadAndWrittenThroughItsLink) {
  // A link to a regular file is followed both ways: the false in its target is read at start, and
  // the save writes through the link, which stays in place while the target now holds true.
  RunningProgram program;
  const auto at = program.dir() / "config" / "com.brevonta.murvane" / "updates.json";
  const auto elsewhere = program.dir() / "settings" / "updates.json";
  std::filesystem::create_directories(at.parent_path());
  std::filesystem::create_directories(elsewhere.parent_path());
  std::ofstream(elsewhere, std::ios::binary) << "{\"automatic\":false}\n";
  std::filesystem::create_symlink(elsewhere, at);
  ASSERT_TRUE(program.start());
  EXPECT_FALSE(*program.app().state<updates::Updates>().lock()->auto_item->is_checked());
  EXPECT_TRUE(program.desktop().choose_tray_item("main", "auto_updates"));
  EXPECT_EQ(std::filesystem::read_symlink(at), elsewhere);
  EXPECT_EQ(read_file(elsewhere), "{\"automatic\":true}\n");
}

TEST_F(ProgramTest, AnUnresolvableFolderReadsTrueAndSavesNothingSilently) {
  // With the config folder unresolvable, reading gives the default true, saving does nothing, and
  // neither of them writes a log line.
  desktop().failures().config_home = true;
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(updates::read_auto_update_preference(app()));
  updates::save_auto_update_preference(app(), false);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(std::filesystem::exists(preference_file()));
}

TEST_F(ProgramTest, AFailedWriteIsLogged) {
  // A folder where the file should be makes the write fail.
  std::filesystem::create_directories(preference_file());
  ::testing::internal::CaptureStderr();
  updates::save_auto_update_preference(app(), false);
  // Unlike the unresolvable folder, a failed write is logged once, with the system's error text
  // after the colon.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[updates] could not save the preference: Is a directory\n");
}

// ---- the global shortcut ----

TEST_F(ProgramTest, ShortcutTogglesTheWindow) {
  // Start registers exactly one shortcut, the toggle combination.
  EXPECT_EQ(desktop().registered_shortcuts(), std::vector<Shortcut>{toggle_shortcut()});
  const Shortcut keys = toggle_shortcut();
  // Only presses act and releases are ignored: the first press hides the visible, focused window,
  // the release leaves it hidden, and the next press shows it again.
  desktop().press_shortcut(keys, ShortcutState::Pressed);
  EXPECT_FALSE(desktop().window("main")->visible);
  desktop().press_shortcut(keys, ShortcutState::Released);
  EXPECT_FALSE(desktop().window("main")->visible);
  desktop().press_shortcut(keys, ShortcutState::Pressed);
  EXPECT_TRUE(desktop().window("main")->visible);
  // Visible but behind another program: brought forward, not hidden.
  desktop().blur("main");
  desktop().press_shortcut(keys, ShortcutState::Pressed);
  EXPECT_TRUE(desktop().window("main")->visible);
  EXPECT_TRUE(desktop().window("main")->focused);
}

TEST(ShortcutStartTest, ATakenCombinationIsLoggedOnceAndTheProgramRuns) {
  RunningProgram program;
  // Registration fails before start; one log line names the combination and the desktop's error,
  // yet the tray is still made and nothing stays registered.
  program.desktop().failures().register_shortcut = true;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(program.start());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[shortcut] Ctrl/Cmd+Shift+Space is taken by another app: HotKey already registered\n");
  EXPECT_TRUE(program.desktop().tray("main"));
  EXPECT_TRUE(program.desktop().registered_shortcuts().empty());
}

TEST(ShortcutStartTest, NoServiceIsLogged) {
  RunningProgram program;
  // With no shortcut service on the desktop the program still starts, logging one line about it.
  program.desktop().failures().add_shortcut_service = true;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(program.start());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[shortcut] plugin unavailable: no global-shortcut service on this desktop\n");
}


// ---- the application menu's entries, as the user's keys and the menu layer see them ----

std::string key_text(const std::optional<Accelerator>& key) {
  // Modifiers are written in a fixed order, Control, Shift, Alt, Super, whatever the mask, e.g.
  // Control and Shift with key N give Control+Shift+N; no accelerator gives none.
  if (!key) return "none";
  std::string text;
  if (key->modifiers & kModifierControl) text += "Control+";
  if (key->modifiers & kModifierShift) text += "Shift+";
  if (key->modifiers & kModifierAlt) text += "Alt+";
  if (key->modifiers & kModifierSuper) text += "Super+";
  return text + key->key;
}

std::string predefined_name(PredefinedKind kind) {
  // Names each kind for the expected lines; the return after the switch covers a value outside the
  // enumerators.
  switch (kind) {
    case PredefinedKind::Separator: return "separator";
    case PredefinedKind::Undo: return "undo";
    case PredefinedKind::Redo: return "redo";
    case PredefinedKind::Cut: return "cut";
    case PredefinedKind::Copy: return "copy";
    case PredefinedKind::Paste: return "paste";
    case PredefinedKind::SelectAll: return "select all";
    case PredefinedKind::Fullscreen: return "full screen";
  }
  return "?";
}

// One line per entry: "submenu | id or predefined kind | text | key combination | enabled".
std::vector<std::string> menu_lines(const Menu& menu) {
  std::vector<std::string> lines;
  for (const auto& top : menu.entries) {
    const auto* sub = std::get_if<std::shared_ptr<const Submenu>>(&top);
    // A top-level entry that is not a submenu becomes a marker line instead of being skipped, so
    // one would break the comparison.
    if (!sub) {
      lines.push_back("(an entry outside the submenus)");
      continue;
    }
    // A disabled submenu puts (disabled) into the title of each of its lines.
    const std::string title = (*sub)->title + ((*sub)->enabled ? "" : " (disabled)");
    for (const auto& entry : (*sub)->entries) {
      if (const auto* item = std::get_if<MenuItem>(&entry)) {
        // disabled and check are appended only when they apply, so a plain enabled item's line
        // ends at its key.
        lines.push_back(title + " | " + item->id() + " | " + item->text() + " | " + key_text(item->accelerator()) +
                        (item->enabled() ? "" : " | disabled") + (item->is_check() ? " | check" : ""));
      } else if (const auto* predefined = std::get_if<PredefinedItem>(&entry)) {
        // Separators are predefined items and show as a bare dash.
        if (predefined->kind == PredefinedKind::Separator) {
          lines.push_back(title + " | -");
        } else {
          lines.push_back(title + " | predefined " + predefined_name(predefined->kind) + " | " + predefined->text +
                          " | " + key_text(predefined->accelerator));
        }
      } else {
        // Nested submenus are marked but not expanded.
        lines.push_back(title + " | (a nested submenu)");
      }
    }
  }
  return lines;
}

TEST_F(ProgramTest, TheApplicationMenuHoldsExactlyTheFourSubmenusEntries) {
  auto window = desktop().window("main");
  ASSERT_TRUE(window && window->menu);
  // The ampersands in the Edit texts are part of the texts as stored and must match exactly; the
  // Help items and the full-screen item have no key combination.
  const std::vector<std::string> expected = {
      "File | new_chat | New chat | Control+N",
      "File | reconnect | Reconnect | Control+R",
      "File | -",
      "File | hide | Hide to tray | Control+W",
      "File | quit | Quit Murvane | Control+Q",
      "Edit | predefined undo | Undo | Control+Z",
      "Edit | predefined redo | Redo | Control+Y",
      "Edit | -",
      "Edit | predefined cut | Cu&t | Control+X",
      "Edit | predefined copy | &Copy | Control+C",
      "Edit | predefined paste | &Paste | Control+V",
      "Edit | predefined select all | Select &All | Control+A",
      "View | zoom_in | Zoom in | Control+Plus",
      "View | zoom_out | Zoom out | Control+Minus",
      "View | zoom_reset | Actual size | Control+0",
      "View | -",
      "View | predefined full screen | Toggle Full Screen | none",
      "Help | open_docs | Developer docs | none",
      "Help | open_company | About Brevonta AI | none",
      "Help | -",
      "Help | check_updates | Check for updates\u2026 | none",
  };
  EXPECT_EQ(menu_lines(*window->menu), expected);
}

}  // namespace
}  // namespace murvane_desktop
