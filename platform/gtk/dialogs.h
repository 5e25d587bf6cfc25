// Message dialogs: built on the event-loop thread, answered there, waited for by the caller.
#pragma once

#include <memory>

#include "platform/components.h"
#include "platform/gtk/main_thread.h"

namespace plumora::gtk {

std::shared_ptr<DialogComponent> make_dialog_component(std::shared_ptr<MainThread> main);

}  // namespace plumora::gtk
