/*
 * Routes a notification click to a handler through an action of the GApplication: the constructor
 * adds the action, Post makes it the notification's default with the reference as target, and the
 * destructor removes it.
 */
#include "platform/notify/Notifier.h"

#include <gio/gio.h>

namespace Quorvane::Platform {

GioNotifier::GioNotifier(GApplication* application, Required<ClickHandler> onClick)
    : application_(G_APPLICATION(g_object_ref(application))), handler_(onClick.Get()) {
  action_ = g_simple_action_new(kAction, G_VARIANT_TYPE_STRING);
  g_signal_connect(action_, "activate",
                   G_CALLBACK(+[](GSimpleAction*, GVariant* parameter, gpointer self) {
                     auto* me = static_cast<GioNotifier*>(self);
                     if (parameter && me->handler_)
                       me->handler_(g_variant_get_string(parameter, nullptr));
                   }),
                   this);
  g_action_map_add_action(G_ACTION_MAP(application_), G_ACTION(action_));
}

GioNotifier::~GioNotifier() {
  g_action_map_remove_action(G_ACTION_MAP(application_), kAction);
  // The callback holds a raw pointer to this object, so it is disconnected in case another
  // reference keeps the action alive.
  g_signal_handlers_disconnect_by_data(action_, this);
  g_object_unref(action_);
  g_object_unref(application_);
}

bool GioNotifier::Post(const Notification& n, std::string* error) {
  if (!g_application_get_is_registered(application_)) {
    if (error)
      *error = "the application is not registered on the session bus";
    return false;
  }
  GNotification* notification = g_notification_new(n.title.c_str());
  g_notification_set_body(notification, n.body.c_str());
  // "app." is the scope of actions added to the application; the string target must match the
  // parameter type the action was created with.
  g_notification_set_default_action_and_target_value(notification,
                                                     (std::string("app.") + kAction).c_str(),
                                                     g_variant_new_string(n.reference.c_str()));
  g_application_send_notification(application_, n.id.c_str(), notification);
  g_object_unref(notification);
  return true;
}

} // namespace Quorvane::Platform
