#pragma once
// LinkInstance<T>: the process shell of a link. It installs the signal handling, reads
// the command line and the configuration, locks the data folder, reads the store,
// prepares the access tokens and the access interface, builds the Link, and owns the
// link's implementation object T (constructed as T(Link&)).
//
//   LinkInstance<MyLink> instance;
//   try {
//     FileConfigLoader loader;
//     instance.init(argc, argv, loader, std::cerr, "name", LinkType::Responder, "1.0");
//     instance.init_link_impl();
//   } catch (const std::exception& e) { ... print e.what(), exit 1 ... }
//   instance.link()->run();   // until SIGINT or SIGTERM; throws for a store that cannot be used
//
// Creating the instance installs the signal handling (see SignalHandler): from then on
// SIGINT and SIGTERM ask for a stop, during the start as well. A start that fails still
// fails with its own exception; one that goes on stops at its next step, and run()
// then returns after the stop (see below) instead of serving.
//
// Link::run() recreates the stored tree, reporting each node parents first with a
// non-zero creation context (a store that parses but cannot be recreated is refused
// there with a std::runtime_error naming the file, before anything changed), reports
// initialized and connected, waits until the link is idle, opens the access interface,
// and serves until a stop signal; then it reports disconnected, closes the access
// interface, writes the store and returns. A stop that comes before the tree was
// recreated leaves the store file as it is.
//
// Destroying the instance before run() destroys T, the Link and the signal handling.
// After run() has returned the process is ending, and threads that T started
// (connections, devices) may still call the Link, whose node-created handlers call T
// again; so the destructor then ends the process at once, once the log is flushed,
// instead of destroying T and the Link under those threads: with status 0, or 1 when the
// stop's write of the store failed (the changes since the last write are lost then, and
// the log says so at level error). The signal handling stays until the process has
// ended, so a signal meanwhile is a second one, never one that meets the default action.

#include <iosfwd>
#include <memory>
#include <stdexcept>
#include <string>

#include <oru_sdk/link.h>
#include <oru_sdk/link_options.h>
#include <oru_sdk/signal_handler.h>
#include <oru_sdk/types.h>

namespace zelko {
namespace oru_sdk {

// The non-template part of LinkInstance.
class LinkProcess {
 public:
  // Handles --help and --version by printing to standard output and ending the process
  // with status 0. Throws std::exception with a clear text on every failure.
  // `signals` outlives the process object.
  LinkProcess(int argc, const char* const argv[], ConfigLoader& loader, std::ostream& error_stream,
              const std::string& link_name, LinkType type, const std::string& version, SignalHandler& signals);
  ~LinkProcess();
  LinkProcess(const LinkProcess&) = delete;
  LinkProcess& operator=(const LinkProcess&) = delete;

  Link& link();
  const LinkOptions& options() const;
  // Whether Link::run() has returned.
  bool run_finished() const;
  // Flushes the log and the standard streams and ends the process: with status 0, or 1
  // when the stop could not write the store.
  [[noreturn]] void end_process();

 private:
  void open(LinkShellContext& context, const std::string& link_name, LinkType type, const std::string& version);

  std::unique_ptr<Link> link_;
  std::shared_ptr<LinkShellContext> context_;
};

template <class T>
class LinkInstance {
 public:
  // Throws std::runtime_error when the signal handling cannot be installed.
  LinkInstance() : signals_(std::make_unique<SignalHandler>()) {}
  ~LinkInstance() {
    if (process_ && process_->run_finished()) process_->end_process();
    impl_.reset();
    process_.reset();
  }
  LinkInstance(const LinkInstance&) = delete;
  LinkInstance& operator=(const LinkInstance&) = delete;

  void init(int argc, char* argv[], ConfigLoader& loader, std::ostream& error_stream, const std::string& link_name,
            LinkType type, const std::string& version) {
    if (process_) throw std::logic_error("the link instance is initialised already");
    process_ = std::make_unique<LinkProcess>(argc, argv, loader, error_stream, link_name, type, version, *signals_);
  }
  void init(int argc, char* argv[], ConfigLoader& loader, std::ostream& error_stream, const std::string& link_name,
            int type, const std::string& version) {
    init(argc, argv, loader, error_stream, link_name, static_cast<LinkType>(type), version);
  }

  // Constructs T on the Link; what T's constructor throws passes through.
  void init_link_impl() {
    if (!process_) throw std::logic_error("the link instance is not initialised");
    if (impl_) throw std::logic_error("the link object exists already");
    impl_ = std::make_unique<T>(process_->link());
  }

  Link* link() { return process_ ? &process_->link() : nullptr; }
  T* link_impl() { return impl_.get(); }
  const LinkOptions* options() const { return process_ ? &process_->options() : nullptr; }

 private:
  std::unique_ptr<SignalHandler> signals_;  // first made, last gone
  std::unique_ptr<LinkProcess> process_;
  std::unique_ptr<T> impl_;
};

}  // namespace oru_sdk
}  // namespace zelko
