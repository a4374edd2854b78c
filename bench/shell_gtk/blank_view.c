// The smallest GTK3 + WebKitGTK program that does what the program's start does up to its main page:
// one window of the given size with one view, a page that sends one message, the answer. It prints
// "answered" when the message arrives. Usage: blank_view [width height]
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

static gboolean on_message(
    WebKitUserContentManager* content, JSCValue* message, WebKitScriptMessageReply* reply, gpointer context)
{
    (void)content, (void)message;
    printf("answered\n");
    fflush(stdout);
    JSCValue* answer = jsc_value_new_string(context, "pong");
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
}

int main(int argc, char** argv)
{
    gtk_init(&argc, &argv);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(
        content, "script-message-with-reply-received::peer", G_CALLBACK(on_message), jsc_context_new());
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "peer", NULL);
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    GtkWidget* view = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "settings", settings, "user-content-manager", content, NULL));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(
        GTK_WINDOW(window), argc > 2 ? atoi(argv[1]) : 1540, argc > 2 ? atoi(argv[2]) : 960);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
        "<!doctype html><body><script>window.webkit.messageHandlers.peer.postMessage('ping')</script>",
        "about:blank");
    gtk_widget_show_all(window);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    gtk_main();
    return 0;
}
