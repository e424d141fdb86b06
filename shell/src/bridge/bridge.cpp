// The page-to-native bridge: the injected invoke function, call routing and replies.
#include "bridge_message.hpp"
#include "shell_js.hpp"

#include "app/app_internal.hpp"
#include "permissions/acl_texts.hpp"

#include <shell/log.hpp>

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace shell {

// One page call's pending promise. The reply itself stays with the view, on the main
// thread; this names it by view, page generation and call number.
struct ReplyChannel {
  // The application whose reply context builds the reply value; it is copied into every posted
  // delivery, so it has to outlive calls that are still pending.
  App* app = nullptr;
  // Weak, so a call still being handled does not keep a closed view alive; delivery locks it on
  // the main thread.
  std::weak_ptr<View> view;
  std::uint64_t generation = 0;
  std::uint64_t call = 0;
  std::string command;
  // Set by the first answer; the destructor reads it to tell whether the call was answered.
  std::atomic<bool> answered{false};
  ~ReplyChannel();
};

namespace {

// One name serves three places: the handler registered with WebKit, the detail of the connected
// signal, and the @HANDLER@ mark in the injected script.
constexpr const char* kHandlerName = "shellIpc";

// Main thread: hands the envelope to the page, unless that page has gone.
void deliver(App* app, const std::weak_ptr<View>& weak, std::uint64_t generation, std::uint64_t call,
             const std::string& envelope) {
  // The generation check drops a reply meant for an earlier page in the same view, even though the
  // call number may still be in `pending`.
  std::shared_ptr<View> view = weak.lock();
  if (!view || view->generation != generation) return;  // reloaded or closed: dropped
  auto it = view->pending.find(call);
  if (it == view->pending.end()) return;
  // One JavaScriptCore context is created on first use and shared by every reply, including the
  // early rejections in on_message.
  if (!app->reply_context) app->reply_context = jsc_context_new();
  JSCValue* value = jsc_value_new_string(app->reply_context, envelope.c_str());
  webkit_script_message_reply_return_value(it->second, value);
  g_object_unref(value);
  // Releases the reference that on_message took when it stored the reply in `pending`.
  webkit_script_message_reply_unref(it->second);
  view->pending.erase(it);
}

// Copies the channel's fields into the task, because the destructor posts through here and the
// channel is gone before the main thread runs it.
void post_envelope(const ReplyChannel& c, std::string envelope) {
  on_main([app = c.app, view = c.view, generation = c.generation, call = c.call, e = std::move(envelope)] {
    deliver(app, view, generation, call, e);
  });
}

// Builds the text the page's promise receives; for example, envelope_of(true, 5) gives
// {"ok":true,"value":5}.
std::string envelope_of(bool ok, const json& value) {
  json e = json::object();
  e["ok"] = ok;
  e["value"] = value;
  return dump_json(e);
}

void reject_text(const Responder& r, const std::string& text) { answer(r, false, json(text)); }

// The permission check comes first. A plugin command then goes to its plugin, and anything else
// goes to the application's handler. Any exception becomes a rejection, which is dropped if the
// handler had already answered.
void route(App& app, Invoke invoke) {
  const std::string command = invoke.command;
  // `invoke` is moved into the handler, so this copy shares the channel and can still reject when
  // no handler takes the call.
  Responder keep = invoke.responder;  // the shell's own handle, for calls nobody takes
  auto routed = check_permission(app.ctx.permissions, command, invoke.source);
  if (!routed) return reject_text(keep, routed.error());
  try {
    if (const auto* plugin_call = std::get_if<PluginCommand>(&*routed)) {
      Plugin* plugin = nullptr;
      // There is no break, so if plugin names repeat, the last one in app.plugins gets the call.
      for (auto& p : app.plugins) {
        if (p.name == plugin_call->plugin) plugin = &p;
      }
      if (!plugin) return reject_text(keep, plugin_not_found_text(plugin_call->plugin));
      // A handler that returns false, or a missing one, means the command is unknown to that
      // plugin.
      if (!plugin->handle || !plugin->handle(app, plugin_call->command, invoke)) {
        reject_text(keep, command_not_found_text(plugin_call->command));
      }
      return;
    }
    if (!app.command_handler || !app.command_handler(std::move(invoke))) {
      reject_text(keep, command_not_found_text(command));
    }
  } catch (const std::exception& e) {
    reject_text(keep, "command " + command + " failed: " + e.what());
  }
}

// Runs for each page message. A refused message gets no answer and a malformed one is rejected at
// once. Every other message is stored under a fresh call number and routed. TRUE is returned in
// each case.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  // This pair is the one allocated in attach_bridge; it lives until the signal's closure is
  // destroyed, and then free_link deletes it.
  auto& link = *static_cast<std::pair<App*, std::weak_ptr<View>>*>(data);
  App& app = *link.first;
  std::shared_ptr<View> view = link.second.lock();
  if (!view) return TRUE;

  auto message = read_message(value, app.invoke_key);
  if (!message) {
    if (message.error().refused) {
      // Not answered by the shell, and nothing kept: the reply is not referenced, so
      // WebKit releases it with the message (the page's promise gets only undefined).
      std::fprintf(stderr, "shell: window \"%s\": refused a page call without the invoke key\n",
                   view->label.c_str());
    } else {
      // The reply has not been stored in `pending`, so this rejection answers it directly instead
      // of going through a channel.
      if (!app.reply_context) app.reply_context = jsc_context_new();
      JSCValue* v = jsc_value_new_string(app.reply_context, envelope_of(false, json(message.error().text)).c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
    }
    return TRUE;
  }

  auto channel = std::make_shared<ReplyChannel>();
  channel->app = &app;
  channel->view = view;
  channel->generation = view->generation;
  // The per-view counter makes call numbers unique within a view, which keeps the `pending` keys
  // distinct.
  channel->call = view->next_call++;
  channel->command = message->command;
  // Stored before routing: even a synchronous answer is posted to the main thread, and deliver
  // must find the entry when that post runs.
  view->pending.emplace(channel->call, webkit_script_message_reply_ref(reply));

  Invoke invoke;
  invoke.command = message->command;
  invoke.payload = std::move(message->payload);
  invoke.responder = Responder{std::move(channel)};
  invoke.source = CallSource{view->label, view->label, page_is_local(*view), page_uri(*view)};
  invoke.app = &app;
  route(app, std::move(invoke));
  return TRUE;
}

void free_link(gpointer data, GClosure*) { delete static_cast<std::pair<App*, std::weak_ptr<View>>*>(data); }

}  // namespace

// Runs when the last Responder copy sharing the channel goes away; for example, "Command foo ended
// without a reply".
ReplyChannel::~ReplyChannel() {
  // Every handled call gets an answer: one dropped unanswered is rejected.
  if (!answered.load()) post_envelope(*this, envelope_of(false, json("Command " + command + " ended without a reply")));
}

void answer(const Responder& r, bool ok, const json& value) {
  // exchange makes the first caller the only one that posts; later answers, and the destructor's
  // fallback, find it already true.
  if (!r.channel || r.channel->answered.exchange(true)) return;  // once only
  post_envelope(*r.channel, envelope_of(ok, value));
}

void resolve(const Responder& r, const json& value) { answer(r, true, value); }

void reject(const Responder& r, const json& value) { answer(r, false, value); }

// Builds the secret that page messages must carry, as 16 random bytes written as 32 lower-case hex
// digits; a byte of 0xa7 becomes "a7".
std::string make_invoke_key() {
  unsigned char bytes[16];
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked for, so the loop accumulates until all 16 are
  // filled; EINTR is retried.
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("the system's random source failed");
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bytes) {
    key += hex[b >> 4];
    key += hex[b & 15];
  }
  return key;
}

// Replaces only the first occurrence of each mark in the compiled bridge script.
std::string bridge_script(const App& app) {
  std::string script(shell_js::bridge);
  auto put = [&](std::string_view mark, std::string_view value) {
    if (auto at = script.find(mark); at != script.npos) script.replace(at, mark.size(), value);
  };
  put("@INVOKE_KEY@", app.invoke_key);
  put("@HANDLER@", kHandlerName);
  return script;
}

// The bridge script is added before the global API, and both are injected at document start into
// the top frame only. The view must already be in app.views, or `at` throws.
void attach_bridge(App& app, View& view) {
  auto add = [&](const std::string& source) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(view.content, script);
    webkit_user_script_unref(script);
  };
  add(bridge_script(app));
  if (app.ctx.config.app.with_global_api) add(std::string(shell_js::global_api));

  std::shared_ptr<View> self = app.views.at(view.label);
  // Only a weak reference to the view is held, so a connected signal does not keep a closed view
  // alive.
  auto* link = new std::pair<App*, std::weak_ptr<View>>(&app, self);
  std::string signal = std::string("script-message-with-reply-received::") + kHandlerName;
  g_signal_connect_data(view.content, signal.c_str(), G_CALLBACK(on_message), link, free_link, GConnectFlags{});
  // The registered name has to match the signal detail above, or on_message never runs.
  webkit_user_content_manager_register_script_message_handler_with_reply(view.content, kHandlerName, nullptr);
}

}  // namespace shell
