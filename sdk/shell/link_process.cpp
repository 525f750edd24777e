// LinkProcess (the non-template part of LinkInstance) and Link::run().

#include <oru_sdk/link_instance.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>

#include <oru_sdk/error.h>
#include <oru_sdk/logger.h>

#include "sdk/shell/access_server.h"
#include "sdk/shell/data_folder.h"
#include "sdk/shell/store_writer.h"

namespace zelko {
namespace oru_sdk {
namespace {

using namespace std::chrono_literals;

// How long after the first change of a burst the store is written.
constexpr std::chrono::milliseconds kStoreDelay{250};
// How often the wait for the restored nodes looks for a stop request.
constexpr std::chrono::milliseconds kStopCheck{50};
// How long that wait goes on before each line that it is still waiting.
constexpr std::chrono::seconds kRestoreWarning{30};

void log_line(LogLevel level, const std::string& text) { log_message_internal(level, "Link shell - " + text); }

// A file that holds access tokens should be readable by the link's user only; its
// content is never logged.
void warn_if_others_read(const std::string& file, const std::string& what) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || (st.st_mode & (S_IRGRP | S_IROTH)) == 0) return;
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  log_line(LogLevel::Warn, what + " '" + file + "' holds access tokens and can be read by group or others (mode " +
                               mode + "); make it readable by its owner only (chmod 600)");
}

}  // namespace

// Everything the shell keeps for one link; the Link holds it as its shell context.
struct LinkShellContext {
  LinkOptions options;
  std::string name;
  std::string version;
  std::unique_ptr<std::ofstream> log_file;
  std::unique_ptr<shell::DataFolder> folder;
  std::unique_ptr<shell::StoreFile> store;
  std::optional<VariantBase> stored_image;
  std::unique_ptr<shell::AccessServer> access;
  std::unique_ptr<shell::StoreWriter> writer;
  SignalHandler* signals = nullptr;  // the link instance's
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  // The process' status once run() has returned: 1 when the stop's store write failed.
  std::atomic<int> exit_status{0};

  void run(Link& link);
  // Waits until the restored nodes have been handled; false when a stop was asked for first.
  bool wait_for_restore(Link& link);
  void stop(Link& link, bool connected, bool tree_whole, bool serving);
};

bool LinkShellContext::wait_for_restore(Link& link) {
  auto warn_at = std::chrono::steady_clock::now() + kRestoreWarning;
  while (!link.wait_until_idle(kStopCheck)) {
    if (signals->stop_requested()) return false;
    if (std::chrono::steady_clock::now() >= warn_at) {
      log_line(LogLevel::Warn, "still waiting for the restored nodes to be handled");
      warn_at += kRestoreWarning;
    }
  }
  return !signals->stop_requested();
}

void LinkShellContext::run(Link& link) {
  if (started.exchange(true)) throw std::logic_error("Link::run() runs once per link");
  log_line(LogLevel::Info, name + " " + version + " starting, data folder '" + folder->path() + "'");

  // A stop signal may have come at any moment since the link instance was made: the start
  // then ends at its next step. The tree is written back only once it is whole, so a
  // store is never replaced by a tree that was not read back from it.
  const auto stopping = [this] { return signals->stop_requested(); };
  bool tree_whole = !stored_image;

  // Changes from here on are noted; the writer starts only once the stored tree is
  // back, so no store is ever written from a half-recreated tree.
  link.set_persistent_state_listener([w = writer.get()] { w->mark_dirty(); });
  if (stored_image && !stopping()) {
    // The image is read whole before anything is recreated, so a store that parses but
    // cannot be used is refused here, the tree and the file untouched, as a start-up
    // failure: the store is read and recreated once.
    try {
      link.import_image(*stored_image);
    } catch (const std::exception& e) {
      link.set_persistent_state_listener({});
      throw std::runtime_error("the store file '" + store->path() + "' cannot be read (it was left as it is): " +
                               e.what());
    }
    tree_whole = true;
    // What the store holds already, taken while the restore runs.
    writer->set_written(std::move(*stored_image));
    stored_image.reset();
  }
  // The initialized and connected events follow the reports of the restored nodes, and
  // a restored line starts once its own subtree is rebuilt and the link is connected.
  // The store writer and the access interface start once all of that has been handled.
  if (stopping()) return stop(link, false, tree_whole, false);
  link.notify_initialized(name + " " + version + " initialized");
  link.notify_connected();
  if (!wait_for_restore(link)) return stop(link, true, tree_whole, false);
  writer->start();
  access->start();
  // The address as bound: with port 0 the system picked the port, which only this line
  // tells.
  const std::string& host = access->bound_host();
  log_line(LogLevel::Info, "access interface on http://" +
                               (host.find(':') == std::string::npos ? host : "[" + host + "]") + ":" +
                               std::to_string(access->bound_port()) + "/api/");
  stop(link, true, tree_whole, true);
}

void LinkShellContext::stop(Link& link, bool connected, bool tree_whole, bool serving) {
  const int sig = signals->wait_for_stop();
  log_line(LogLevel::Info, "stopping" + (sig ? " on signal " + std::to_string(sig) : std::string()) +
                               (serving ? "" : " during the start"));
  if (connected) link.notify_disconnected();
  access->stop();
  // Let the disconnected handler's changes reach the last store, without waiting for
  // ever on a handler that does not end.
  if (!link.wait_until_idle(5s)) log_line(LogLevel::Warn, "the link is still busy while stopping");
  if (!tree_whole) {
    log_line(LogLevel::Info, "store left as it is in '" + store->path() + "': the start stopped before reading it back");
  } else {
    const std::size_t writes = writer->writes();
    if (writer->stop_and_write()) {
      log_line(LogLevel::Info, std::string(writer->writes() > writes ? "store written to '" : "store unchanged in '") +
                                   store->path() + "'");
    } else {
      // A supervisor sees it in the status; the changes since the last write that
      // succeeded are not in the store.
      log_line(LogLevel::Error, "stopped without writing the store '" + store->path() +
                                    "': the changes since its last write are lost");
      exit_status = 1;
    }
  }
  link.set_persistent_state_listener({});
  finished = true;
}

LinkProcess::LinkProcess(int argc, const char* const argv[], ConfigLoader& loader, std::ostream& error_stream,
                         const std::string& link_name, LinkType type, const std::string& version,
                         SignalHandler& signals) {
  const CommandLine command_line = parse_command_line(argc, argv);
  if (command_line.request == CommandLine::Request::Help) {
    std::cout << usage_text(argc > 0 ? argv[0] : link_name, link_name) << std::flush;
    std::exit(0);
  }
  if (command_line.request == CommandLine::Request::Version) {
    std::cout << link_name << " " << version << std::endl;
    std::exit(0);
  }

  auto context = std::make_shared<LinkShellContext>();
  LinkShellContext& c = *context;
  c.options = make_link_options(command_line, loader);
  c.name = link_name;
  c.version = version;
  c.signals = &signals;
  const LinkOptions& o = c.options;

  if (!o.log_file.empty()) {
    c.log_file = std::make_unique<std::ofstream>(o.log_file, std::ios::app);
    if (!*c.log_file) throw std::runtime_error("cannot open the log file '" + o.log_file + "'");
    *c.log_file << std::unitbuf;
    set_log_stream(c.log_file.get());
  } else {
    set_log_stream(&error_stream);
  }
  set_log_level(o.log_level);
  set_debug_level(o.debug_level);
  try {
    open(c, link_name, type, version);
    link_->set_shell_context(context);
    context_ = std::move(context);
  } catch (...) {
    // The log file goes away with the context.
    set_log_stream(nullptr);
    throw;
  }
}

void LinkProcess::open(LinkShellContext& c, const std::string& link_name, LinkType type, const std::string& version) {
  const LinkOptions& o = c.options;
  c.folder = std::make_unique<shell::DataFolder>(o.data_folder);
  c.store = std::make_unique<shell::StoreFile>(c.folder->file(shell::DataFolder::kStoreFile));
  // Recreated (and so checked) by run().
  c.stored_image = c.store->read();

  link_ = std::make_unique<Link>(link_name, type, version);
  c.access = std::make_unique<shell::AccessServer>(*link_, o.invoke_timeout, o.access_body_limit);
  c.access->bind(o.access_address, o.access_port);
  if (!c.access->on_loopback())
    log_line(LogLevel::Warn, "the access interface on " + o.access_address + ":" +
                                 std::to_string(c.access->bound_port()) +
                                 " is not on a loopback address: bearer tokens travel in clear HTTP and can be "
                                 "read on the network");

  bool token_file_used = false;
  bool token_file_created = false;
  const std::string token_file = c.folder->file(shell::DataFolder::kTokenFile);
  c.access->set_tokens(shell::AccessTokens::load(o.tokens, token_file, token_file_used, token_file_created));
  if (token_file_created)
    log_line(LogLevel::Info, "created the access token file '" + token_file + "' (readable by its owner only)");
  else if (token_file_used)
    log_line(LogLevel::Info, "access token in '" + token_file + "'");
  if (token_file_used)
    warn_if_others_read(token_file, "the access token file");
  else if (!o.config_file.empty())
    warn_if_others_read(o.config_file, "the configuration file");

  Link* link = link_.get();
  c.writer = std::make_unique<shell::StoreWriter>(*c.store, [link] { return link->export_image(); }, kStoreDelay);
  // The link learns of every write's outcome, so it can refuse changes that could not be
  // kept while the store cannot be written.
  c.writer->set_result_listener([link](const std::string& failure) { link->set_store_failure(failure); });
}

LinkProcess::~LinkProcess() {
  if (context_) {
    context_->access.reset();
    context_->writer.reset();
  }
  link_.reset();
  set_log_stream(nullptr);
  context_.reset();
}

Link& LinkProcess::link() { return *link_; }

const LinkOptions& LinkProcess::options() const { return context_->options; }

bool LinkProcess::run_finished() const { return context_ && context_->finished; }

void LinkProcess::end_process() {
  // The log file is unit-buffered: every line is written out already.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(context_ ? context_->exit_status.load() : 0);
}

void Link::run() {
  const std::shared_ptr<LinkShellContext> context = shell_context();
  if (!context) throw std::logic_error("Link::run() needs the process shell: create the link with LinkInstance");
  context->run(*this);
}

}  // namespace oru_sdk
}  // namespace zelko
