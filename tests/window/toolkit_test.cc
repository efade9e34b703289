// The GTK window toolkit's own dialogs, looked at inside GTK under the window tests' display:
// what a user sees of them and what they answer.

#include "shell/window_gtk.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <string>
#include <vector>

namespace kalvoro {
namespace {

// run_until finds the main window by this title, so no dialog may share it.
constexpr const char* MAIN_TITLE = "toolkit test";
constexpr int POLL_MS = 50;
constexpr int POLLS_BEFORE_GIVING_UP = 200;  // 10 s

// Gives the first mapped toplevel window with exactly this title, or null. GTK keeps ownership of
// the widget, and the call belongs on the thread that runs the GTK loop, which is why the tests
// make it from inside run_until.
GtkWidget* shown_window(const char* title) {
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr && found == nullptr; item = item->next) {
    GtkWindow* window = GTK_WINDOW(item->data);
    const char* its_title = gtk_window_get_title(window);
    // A toplevel may have no title, and a dialog is listed from its creation on, so being mapped
    // is what tells that the user can see it.
    if (its_title != nullptr && std::string(its_title) == title &&
        gtk_widget_get_mapped(GTK_WIDGET(window))) {
      found = GTK_WIDGET(window);
    }
  }
  // Frees the list cells alone; the windows in them belong to GTK.
  g_list_free(windows);
  return found;
}

// Walks the widget tree depth first and appends the buttons in the order they are met, which the
// closing question tests read as left to right. gtk_container_forall also visits a container's
// internal children, which gtk_container_foreach would pass over.
void collect_buttons(GtkWidget* widget, std::vector<GtkButton*>* buttons) {
  if (GTK_IS_BUTTON(widget)) buttons->push_back(GTK_BUTTON(widget));
  if (GTK_IS_CONTAINER(widget)) {
    gtk_container_forall(
        GTK_CONTAINER(widget),
        [](GtkWidget* child, gpointer data) {
          // The callback is a plain C function pointer, so the lambda can capture nothing and gets
          // the vector through the data pointer.
          collect_buttons(child, static_cast<std::vector<GtkButton*>*>(data));
        },
        buttons);
  }
}

// A button as the user sees it: its text (mnemonic underscore gone) and its mnemonic key.
struct ShownButton {
  std::string text;
  // The value GTK itself gives for a label without a mnemonic.
  guint mnemonic = GDK_KEY_VoidSymbol;
};

// Reads a button whose direct child is a label: "キャンセル(_C)" comes back as the text "キャンセル(C)" with
// the key GDK_KEY_c. Any other child gives an empty text, so the comparison in the test fails
// instead of the label cast.
ShownButton shown(GtkButton* button) {
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(button));
  if (!GTK_IS_LABEL(child)) return {};
  return {gtk_label_get_text(GTK_LABEL(child)), gtk_label_get_mnemonic_keyval(GTK_LABEL(child))};
}

// A toolkit with its main window; its dialogs are asked for from another thread, as the bridge
// and the close guard do.
class ToolkitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // Being fatal, this leaves SetUp before a window is created on a toolkit that did not start,
    // and the test body is then not run.
    ASSERT_TRUE(toolkit_.init(&error)) << error;
    toolkit_.create_window(
        WindowOptions{MAIN_TITLE, 320, 240, true, false},
        WindowHandlers{[](std::string_view, const nlohmann::ordered_json&) {
                         return nlohmann::ordered_json();
                       },
                       [](const std::vector<std::string>&) { return nlohmann::ordered_json(); },
                       [] { return true; }, [] {}, {}});
  }

  // Runs the window's loop; inspect runs on it every POLL_MS until it gives true, then the
  // window closes and the loop ends.
  void run_until(std::function<bool()> inspect) {
    // Lives on the heap because GLib holds it between calls; the destroy notify passed with the
    // timeout deletes it once the source is removed.
    struct Poll {
      std::function<bool()> inspect;
      int count = 0;
    };
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, POLL_MS,
        [](gpointer data) -> gboolean {
          auto* poll = static_cast<Poll*>(data);
          if (!poll->inspect()) {
            // The 200th poll without success is the one that gives up. It records a failure and
            // still falls through to closing the window, so a dialog that does not appear fails
            // the test instead of polling on for good.
            if (++poll->count < POLLS_BEFORE_GIVING_UP) return G_SOURCE_CONTINUE;
            ADD_FAILURE() << "the awaited dialog did not show";
          }
          if (GtkWidget* main = shown_window(MAIN_TITLE)) gtk_widget_destroy(main);
          return G_SOURCE_REMOVE;
        },
        new Poll{std::move(inspect)}, [](gpointer data) { delete static_cast<Poll*>(data); });
    // Blocks until the loop ends, so the timeout has to be in place before this call. It also
    // keeps the locals that the inspect lambdas hold by reference alive while they are polled.
    toolkit_.run("about:blank", {});
  }

  // The closing question as the guard asks it, answered by answer(dialog, buttons).
  bool ask_and_answer(std::function<void(GtkWidget*, const std::vector<GtkButton*>&)> answer) {
    // The question waits for its answer while this thread runs the loop that shows it, so it needs
    // a thread of its own. With a deferred launch it would not start before reply.get(), after the
    // loop had ended.
    std::future<bool> reply = std::async(std::launch::async, [this] {
      return toolkit_.confirm("終了の確認", "変換中のタスクがあります。", "変換を中止して終了(_Q)",
                              "キャンセル(_C)");
    });
    run_until([&] {
      GtkWidget* dialog = shown_window("終了の確認");
      if (dialog == nullptr) return false;
      std::vector<GtkButton*> buttons;
      collect_buttons(dialog, &buttons);
      answer(dialog, buttons);
      return true;
    });
    return reply.get();
  }

  // Shows the dialog ask opens (titled title) and checks what a user sees of it: buttons in
  // Japanese whatever the locale, and the folder it was told to start in. Then cancels it.
  void check_file_dialog(const char* title, const char* accept_text,
                         std::function<std::vector<std::string>(const std::string&)> ask) {
    // mkdtemp writes the generated name over the X characters, so this must be a writable array.
    // The new, unique name also means the dialog cannot match it by merely opening in some usual
    // folder.
    char folder_template[] = "/tmp/kalvoro-toolkit-XXXXXX";
    ASSERT_NE(mkdtemp(folder_template), nullptr);
    const std::string folder = folder_template;
    std::future<std::vector<std::string>> chosen =
        std::async(std::launch::async, [&] { return ask(folder); });
    run_until([&] {
      GtkWidget* dialog = shown_window(title);
      if (dialog == nullptr) return false;
      // The chooser reads its folder after it shows.
      gchar* current = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
      // No folder yet means polling again, not a failure.
      if (current == nullptr) return false;
      EXPECT_EQ(std::string(current), folder);
      // GTK hands over a newly allocated string, which the caller frees.
      g_free(current);
      GtkWidget* cancel =
          gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
      GtkWidget* accept =
          gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
      // Not fatal on purpose of the flow below: the cancel response must still be sent, since the
      // asking thread waits for the dialog to end.
      EXPECT_TRUE(GTK_IS_BUTTON(cancel) && GTK_IS_BUTTON(accept));
      if (GTK_IS_BUTTON(cancel) && GTK_IS_BUTTON(accept)) {
        EXPECT_EQ(shown(GTK_BUTTON(cancel)).text, "キャンセル(C)");
        EXPECT_EQ(shown(GTK_BUTTON(cancel)).mnemonic, static_cast<guint>(GDK_KEY_c));
        EXPECT_EQ(shown(GTK_BUTTON(accept)).text, accept_text);
      }
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
      return true;
    });
    // Waits for the asking thread, which uses folder by reference, before the directory is
    // removed. A cancelled dialog answers with an empty list.
    EXPECT_TRUE(chosen.get().empty());
    rmdir(folder.c_str());
  }

  GtkToolkit toolkit_;
};

TEST_F(ToolkitTest, OpenFileDialogListsItsFiltersInOrderWithTheirExtensionsInAnyLetterCase) {
  std::future<std::vector<std::string>> chosen = std::async(std::launch::async, [this] {
    return toolkit_.open_file_dialog(
        "/", {{"動画ファイル", {".mp4", ".mov", ".webm"}}, {"MP4 Files (*.mp4)", {".mp4"}}});
  });
  run_until([] {
    GtkWidget* dialog = shown_window("動画ファイルを選択");
    if (dialog == nullptr) return false;
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    GSList* filters = gtk_file_chooser_list_filters(chooser);
    EXPECT_EQ(g_slist_length(filters), 2u);
    GtkFileFilter* videos = GTK_FILE_FILTER(g_slist_nth_data(filters, 0));
    GtkFileFilter* mp4 = GTK_FILE_FILTER(g_slist_nth_data(filters, 1));
    // The list is the caller's to free but the filters stay with the chooser, so both pointers
    // remain good while the dialog lives.
    g_slist_free(filters);
    EXPECT_STREQ(gtk_file_filter_get_name(videos), "動画ファイル");
    EXPECT_STREQ(gtk_file_filter_get_name(mp4), "MP4 Files (*.mp4)");
    // The first is the one shown chosen.
    EXPECT_EQ(gtk_file_chooser_get_filter(chooser), videos);
    // The extension has to end the name and include its dot: "clip.mp4.txt", "clip.mp" and "mp4"
    // match neither filter. The .mov and .webm names tell the two filters apart.
    const struct {
      const char* name;
      bool video;
      bool listed_as_mp4;
    } cases[] = {
        {"CAMERA.MP4", true, true},     {"clip.mp4", true, true},  {"x.Mp4", true, true},
        {"IMG_0001.MOV", true, false},  {"a.mov", true, false},    {"screen.WebM", true, false},
        {"clip.mp4.txt", false, false}, {"clip.mp", false, false}, {"mp4", false, false},
        {"clip.mp5", false, false},     {"clip.gif", false, false},
    };
    for (const auto& c : cases) {
      const std::string path = std::string("/videos/") + c.name;
      GtkFileFilterInfo info{};
      // Names the fields that are filled in; GTK goes by these flags, so a filter may test either
      // the full path or the display name.
      info.contains = GtkFileFilterFlags(GTK_FILE_FILTER_FILENAME | GTK_FILE_FILTER_DISPLAY_NAME);
      info.filename = path.c_str();
      info.display_name = c.name;
      EXPECT_EQ(gtk_file_filter_filter(videos, &info) == TRUE, c.video) << c.name;
      EXPECT_EQ(gtk_file_filter_filter(mp4, &info) == TRUE, c.listed_as_mp4) << c.name;
    }
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    return true;
  });
  EXPECT_TRUE(chosen.get().empty());
}

TEST_F(ToolkitTest, OpenFileDialogSpeaksJapaneseAndStartsWhereItIsTold) {
  check_file_dialog("動画ファイルを選択", "開く(O)", [this](const std::string& folder) {
    return toolkit_.open_file_dialog(folder, {{"MP4 Files (*.mp4)", {".mp4"}}});
  });
}

TEST_F(ToolkitTest, FolderDialogSpeaksJapaneseAndStartsWhereItIsTold) {
  check_file_dialog("保存先フォルダを選択", "選択(S)",
                    [this](const std::string& folder) { return toolkit_.folder_dialog(folder); });
}

// Return acts on the focused button, so starting the focus on the cancelling one makes a hasty
// Return keep the window open.
TEST_F(ToolkitTest, ClosingQuestionNamesItsButtonsAndReturnAnswersCancel) {
  bool answered = ask_and_answer([](GtkWidget* dialog, const std::vector<GtkButton*>& buttons) {
    ASSERT_EQ(buttons.size(), 2u);
    // Left to right: cancelling, then confirming, each with its mnemonic.
    EXPECT_EQ(shown(buttons[0]).text, "キャンセル(C)");
    EXPECT_EQ(shown(buttons[0]).mnemonic, static_cast<guint>(GDK_KEY_c));
    EXPECT_EQ(shown(buttons[1]).text, "変換を中止して終了(Q)");
    EXPECT_EQ(shown(buttons[1]).mnemonic, static_cast<guint>(GDK_KEY_q));
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(dialog));
    ASSERT_EQ(focus, GTK_WIDGET(buttons[0])) << "focus does not start on キャンセル";
    gtk_widget_activate(focus);  // what Return does
  });
  EXPECT_FALSE(answered);
}

TEST_F(ToolkitTest, ConfirmingButtonAnswersYes) {
  bool answered = ask_and_answer([](GtkWidget*, const std::vector<GtkButton*>& buttons) {
    ASSERT_EQ(buttons.size(), 2u);
    // The second button is the confirming one, in the order the previous test checks.
    gtk_button_clicked(buttons[1]);
  });
  EXPECT_TRUE(answered);
}

}  // namespace
}  // namespace kalvoro
