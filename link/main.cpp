// The link's process: the SDK's link instance reads the command line and the
// configuration, builds the Link and the ResponderLink; the main loop runs on this
// thread until the SDK stops the link (SIGINT or SIGTERM). The instance is made first:
// it takes the stop signals from then on, so a signal during the start ends it as a
// stop does, or with the start's own error line.

#include <pthread.h>
#include <signal.h>

#include <exception>
#include <iostream>
#include <memory>

#include <oru_sdk/link_instance.h>
#include <oru_sdk/link_options.h>

#include "link/modbus_link.h"
#include "model/device_status.h"

namespace {

// A start that failed ends with its own error line and status 1. Once the instance is
// destroyed its signal handling is gone, and a stop signal would end the process by the
// default action: this thread, the only one left by then, holds them off from before
// the line until the process has ended (a signal meanwhile stays pending and dies with
// the process). Until the instance is gone, its handler takes them on its other threads.
void HoldOffStopSignals() {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
}

}  // namespace

int main(int argc, char* argv[]) {
  using zelko::oru_sdk::LinkInstance;
  std::unique_ptr<LinkInstance<ResponderLink>> instance;
  // Lives as long as main, in case the link keeps reading through it.
  zelko::oru_sdk::FileConfigLoader loader;
  try {
    instance = std::make_unique<LinkInstance<ResponderLink>>();
    instance->init(argc, argv, loader, std::cerr, link_name, static_cast<zelko::oru_sdk::LinkType>(link_type),
                   link_version);
    instance->init_link_impl();
  } catch (const std::exception& e) {
    HoldOffStopSignals();
    std::cerr << "Error: link instance creation failed - " << e.what() << std::endl;
    instance.reset();
    return 1;
  }

  zelko::oru_sdk::Link& link = *instance->link();
  DeviceStatus::set_responder(link.responder());
  BindLinkHandlers(link, *instance->link_impl());

  try {
    link.run();
  } catch (const std::exception& e) {
    // A store that cannot be used is refused before anything was restored or started.
    HoldOffStopSignals();
    DeviceStatus::set_responder(nullptr);
    std::cerr << "Error: link instance creation failed - " << e.what() << std::endl;
    instance.reset();
    return 1;
  }

  // The connection and device threads are not stopped: they end with the process,
  // which the instance ends once the main loop has returned (with status 1 when the
  // stop could not write the store).
  instance.reset();
  return 0;
}
