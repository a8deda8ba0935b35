// The platform's message box: a GTK error dialog with one OK button, or a line
// on standard error when there is no display. Each case runs in a child
// process, since GTK is set up once per process.
#include "platform/platform.hpp"
#include "shell_run.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using Json = nlohmann::json;

constexpr const char *kText =
    "Talvoran needs Microsoft Edge WebView2, and it could not be "
    "installed.\nDownload Talvoran again from https://talvoran.com/download";

struct Child {
    bool finished = false;
    int exit_status = -1;
    std::string out; // what the child wrote to the descriptor given to it
    std::string err; // what it wrote to its standard error
};

// Runs `body` in a child, with a descriptor of its own to report on and its
// standard error in a second pipe: what the libraries print there (a warning
// about the display's accessibility bus, say) never mixes with the report.
Child run_child(const std::function<void(int fd)> &body) {
    shell_test::hold_display();
    Child result;
    int report[2];
    int errors[2];
    if (pipe2(report, O_CLOEXEC) != 0 || pipe2(errors, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe failed";
        return result;
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        close(errors[0]);
        dup2(errors[1], STDERR_FILENO);
        body(report[1]);
        std::fflush(nullptr);
        _exit(0);
    }
    close(report[1]);
    close(errors[1]);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto left = [&] {
        auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        return static_cast<int>(std::max<long long>(0, rest.count()));
    };
    pollfd waits[2] = {{report[0], POLLIN, 0}, {errors[0], POLLIN, 0}};
    std::string *into[2] = {&result.out, &result.err};
    while (waits[0].fd >= 0 || waits[1].fd >= 0) {
        int ready = poll(waits, 2, left());
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        for (int i = 0; i < 2; ++i) {
            if (waits[i].fd < 0 || waits[i].revents == 0)
                continue;
            char buffer[4096];
            ssize_t got = read(waits[i].fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                close(waits[i].fd);
                waits[i].fd = -1;
                continue;
            }
            into[i]->append(buffer, static_cast<std::size_t>(got));
        }
    }
    for (const pollfd &wait : waits)
        if (wait.fd >= 0)
            close(wait.fd);
    int status = 0;
    pid_t ended = 0;
    while ((ended = waitpid(pid, &status, WNOHANG)) == 0 && left() > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (ended != pid) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return result;
    }
    result.finished = true;
    if (WIFEXITED(status))
        result.exit_status = WEXITSTATUS(status);
    return result;
}

void count_buttons(GtkWidget *widget, gpointer count) {
    if (GTK_IS_BUTTON(widget))
        ++*static_cast<int *>(count);
    if (GTK_IS_CONTAINER(widget))
        gtk_container_forall(GTK_CONTAINER(widget), count_buttons, count);
}

// Looks for the dialog while it runs, describes it and presses its OK button.
gboolean answer_dialog(gpointer fd_pointer) {
    int fd = *static_cast<int *>(fd_pointer);
    GList *windows = gtk_window_list_toplevels();
    GtkWidget *dialog = nullptr;
    for (GList *item = windows; item; item = item->next)
        if (GTK_IS_MESSAGE_DIALOG(item->data) && gtk_widget_get_mapped(GTK_WIDGET(item->data)))
            dialog = GTK_WIDGET(item->data);
    g_list_free(windows);
    if (!dialog)
        return G_SOURCE_CONTINUE;
    GtkMessageType type{};
    gchar *text = nullptr;
    g_object_get(dialog, "message-type", &type, "text", &text, nullptr);
    int buttons = 0;
    gtk_container_forall(GTK_CONTAINER(dialog), count_buttons, &buttons);
    GtkWidget *ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    Json seen{{"title", gtk_window_get_title(GTK_WINDOW(dialog))},
              {"error_icon", type == GTK_MESSAGE_ERROR},
              {"text", text ? text : ""},
              {"buttons", buttons},
              {"ok", ok != nullptr},
              {"modal", gtk_window_get_modal(GTK_WINDOW(dialog)) != 0}};
    g_free(text);
    std::string line = seen.dump() + "\n";
    if (write(fd, line.data(), line.size()) < 0)
        return G_SOURCE_REMOVE;
    if (ok)
        gtk_button_clicked(GTK_BUTTON(ok));
    return G_SOURCE_REMOVE;
}

TEST(MessageBox, ShowsAnErrorDialogWithOneOkButtonUntilItIsPressed) {
    Child child = run_child([](int fd) {
        // Without a display the message box would take its other road and
        // write the text where the dialog's description is expected.
        if (!gtk_init_check(nullptr, nullptr)) {
            const char none[] = "{\"no_display\":true}\n";
            if (write(fd, none, sizeof none - 1) < 0)
                _exit(5);
            _exit(6);
        }
        static int report_fd = fd;
        g_timeout_add(10, answer_dialog, &report_fd);
        platform::show_error_message("Talvoran", kText);
        const char done[] = "{\"returned\":true}\n";
        if (write(fd, done, sizeof done - 1) < 0)
            _exit(5);
    });
    ASSERT_TRUE(child.finished) << child.out << child.err;
    ASSERT_EQ(child.exit_status, 0) << "the child wrote:\n" << child.out << child.err;
    auto newline = child.out.find('\n');
    ASSERT_NE(newline, std::string::npos) << child.out;
    Json seen = Json::parse(child.out.substr(0, newline), nullptr, false);
    EXPECT_EQ(seen, (Json{{"title", "Talvoran"},
                          {"error_icon", true},
                          {"text", kText},
                          {"buttons", 1},
                          {"ok", true},
                          {"modal", true}}))
        << "the child wrote:\n"
        << child.out;
    EXPECT_NE(child.out.find("{\"returned\":true}", newline), std::string::npos)
        << "returns once OK is pressed";
}

TEST(MessageBox, WithoutADisplayWritesTheTextToStandardError) {
    Child child = run_child([](int) {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        platform::show_error_message("Talvoran", kText);
    });
    ASSERT_TRUE(child.finished);
    EXPECT_EQ(child.exit_status, 0);
    EXPECT_EQ(child.err, std::string(kText) + "\n");
}

} // namespace
