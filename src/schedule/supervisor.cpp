// The supervisor: five tasks on the agent's loop (the starter, the reload
// loop, the stop handler, the health loop and the closer, which ends the
// delivery once the other four have ended), plus one runner task per
// generation.
//
// Signals are taken as they arrive, also while a reload is being built: a
// hang-up or stop signal ends the running generation at once (its idle
// checks end, busy ones after their run), and hang-ups that arrive during a
// reload fold into one more reload after it. A stop supersedes reloads that
// have not started. A failed reload starts the running configuration's
// checks again on their schedules. The supervisor keeps only the current
// configuration; a replaced one goes when its runner has ended the last of
// its checks.

#include "schedule/supervisor.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "base/error_list.h"
#include "base/loop.h"
#include "base/quote.h"
#include "base/signals.h"
#include "base/task.h"
#include "deliver/spool.h"
#include "process/cgroup_tree.h"
#include "process/spawn.h"
#include "run/report.h"
#include "schedule/control_socket.h"
#include "schedule/current.h"
#include "schedule/generation.h"
#include "schedule/health_loop.h"
#include "schedule/notify.h"
#include "schedule/runner.h"
#include "schedule/watchdog.h"

// The "daemon.*" log lines are fixed texts, part of the agent's output that
// operators filter on: they stay byte for byte.

namespace ostrell::exec {

namespace {

// An error on one line, for systemd's STATUS= (where a line feed would start
// another field) and a log line.
std::string oneLine(std::string_view text) { return flattenLine(text, 400); }

using config::Config;

// How long Run lets the runners of ended generations leave before it
// returns anyway. They are all ended by then; this only bounds the wait.
constexpr auto kRunnerGrace = std::chrono::seconds(2);
// How long a stop waits for a reload that is being built. Building can hang
// in a user lookup (NSS over LDAP) or on a dead NFS mount; past this the stop
// goes on without it.
constexpr auto kReloadGraceOnStop = std::chrono::seconds(3);

// What a reload's builder thread shares with the loop. The loop may abandon
// the builder (a stop that cannot wait), so the builder owns no reference
// into the loop's coroutine frame: it hands its result over here, and wakes
// the loop only while the loop still waits.
template <typename Built>
struct ReloadWork {
  std::mutex m;
  bool finished = false;
  bool abandoned = false;
  Result<Built> built = fail("configuration was not built");
  std::shared_ptr<Wakeup> wake;  // set and cleared by the loop only
  asio::any_io_executor ex;

  void finish(Result<Built> b) {
    std::lock_guard lock(m);
    if (abandoned) return;
    built = std::move(b);
    finished = true;
    asio::post(ex, [t = wake] { t->notify(); });
  }
  bool isFinished() {
    std::lock_guard lock(m);
    return finished;
  }
  // False when the builder finished meanwhile, and its result stands.
  bool abandon() {
    std::lock_guard lock(m);
    if (finished) return false;
    abandoned = true;
    wake.reset();
    return true;
  }
};

class Supervisor : public std::enable_shared_from_this<Supervisor> {
 public:
  Supervisor(std::unique_ptr<Config> conf, log::Logger& log, std::unique_ptr<SignalQueues> queues,
             SupervisorHooks hooks)
      : now_(Current{std::move(conf), {}, nullptr}),
        log_(log),
        queues_(std::move(queues)),
        hooks_(std::move(hooks)),
        shared_(std::make_shared<RunShared>(log, loop().get_executor(), static_cast<size_t>(now_.conf->MaxConcurrent))),
        router_(std::make_shared<deliver::Router>(loop().get_executor(), log, deliverySettings(now_.conf->Delivery))),
        health_(now_, shared_, router_, log),
        tasks_(loop().get_executor()),
        runners_(loop().get_executor()),
        reloadWake_(loop().get_executor()),
        watchdog_(std::make_shared<Watchdog>(loop().get_executor(), log)) {}

  Result<> run();

 private:
  // What a reload built: the new configuration and its runs, or, when the
  // new one failed (`failed`), the running configuration with its runs
  // prepared again, so that its checks go on.
  struct Built {
    std::shared_ptr<const Config> conf;
    std::vector<RunSpec> runs;
    std::optional<Error> failed = std::nullopt;
  };

  asio::awaitable<void> starter(std::vector<RunSpec> runs);
  asio::awaitable<void> reloadLoop();
  asio::awaitable<void> stopHandler();
  asio::awaitable<void> closer();
  asio::awaitable<Result<Built>> reload();
  asio::awaitable<Result<Built>> build(const std::string& path, bool keylog);
  void keepSchedule();
  void noteReloadOutcome(const Built& b);
  void armReloadQueue();
  void stop(int sig);
  void startGeneration(std::vector<RunSpec> runs);
  void warnNoChecks();
  void openCgroups();
  void pruneCgroups(bool all);
  std::shared_ptr<deliver::Spool> useSpool(const Config& conf);
  void taskStarting(std::string_view task) {
    if (hooks_.taskStarting) hooks_.taskStarting(task);
  }
  void notifySystemd(std::string_view state, std::string_view op, std::string_view name);
  // `setReady` and `setReload`.
  // "READY=1", with the reload's failure in "STATUS=" while one stands and
  // an empty "STATUS=" once a reload succeeded after it.
  void setReady();
  void setReload() { notifySystemd("RELOADING=1", "daemon.Config.reload", "RELOADING"); }

  Current now_;  // the configuration, the current generation's runner, the spool
  log::Logger& log_;
  std::unique_ptr<SignalQueues> queues_;
  SupervisorHooks hooks_;
  std::shared_ptr<RunShared> shared_;  // the logger and `checkHolds`
  std::shared_ptr<Generation> current_;
  std::shared_ptr<deliver::Router> router_;  // every result's road, across reloads
  HealthLoop health_;                        // the agent's own result
  std::shared_ptr<ControlSocket> control_;   // null without a control socket
  WaitGroup tasks_;                          // the starter, the reload loop, the stop handler and health
  WaitGroup runners_;                        // runner tasks (one per generation) that have not ended
  Wakeup reloadWake_;                        // the reload loop sleeps on it
  std::shared_ptr<Wakeup> building_;         // wakes the wait for a reload being built
  std::shared_ptr<Watchdog> watchdog_;       // systemd's
  int reloadSig_ = 0;                        // a hang-up the reload loop has not taken yet
  int stopSig_ = 0;                          // the stop signal, once one arrived
  bool reloadAbandoned_ = false;             // a stop left a reload's builder behind
  std::string notifiedStatus_;               // the STATUS= systemd holds from us
  // When each idle check of the generation that a hang-up ended was due
  // next, kept until the reload's outcome: a failed reload starts the same
  // checks again on their old schedule.
  std::unordered_map<std::string, Ticker::time_point> keptDue_;
  ErrorList results_;  // failed tasks: what makes a stop unclean
  bool done_ = false;
};

// When systemd runs the system: sends `state` and logs the outcome as `op`
// words it, e.g. "daemon.Config.setReady: Successfully notified systemd of
// changestate to READY (supported: true)." An error means not supported.
void Supervisor::notifySystemd(std::string_view state, std::string_view op, std::string_view name) {
  if (!isSystemd()) return;
  auto supported = sdNotify(state);
  if (!supported)
    log_.error("{}: Error encountered when notifying systemd of changestate to {} (supported: false): {}", op, name,
               supported.error().text());
  else
    log_.debug("{}: Successfully notified systemd of changestate to {} (supported: {}).", op, name, *supported);
}

void Supervisor::setReady() {
  const std::string status =
      shared_->board.reloadFailing() ? "the last reload failed: " + oneLine(*shared_->board.reloadFailing()) : "";
  if (status == notifiedStatus_) {
    notifySystemd("READY=1", "daemon.Config.setReady", "READY");
    return;
  }
  notifySystemd("READY=1\nSTATUS=" + status, "daemon.Config.setReady", "READY");
  if (isSystemd()) notifiedStatus_ = status;
}

// Every signal of the reload queue is taken the moment it arrives.
void Supervisor::armReloadQueue() {
  queues_->reloadChan.async_wait([self = shared_from_this()](const std::error_code& ec, int sig) {
    if (ec) {
      if (ec != asio::error::operation_aborted)
        self->log_.error("daemon.Config.Run: Reload queue failed: {}", ec.message());
      return;
    }
    self->log_.debug("daemon.Config.Run: Received reload/stop signal {} ({}).", sigName(sig), sig);
    if (isStopSig(sig)) {
      self->stop(sig);
      return;
    }
    self->keepSchedule();
    if (self->current_) self->current_->end(sig);
    self->reloadSig_ = sig;
    self->reloadWake_.notify();
    self->armReloadQueue();
  });
}

// Before a hang-up ends the running generation: when its checks are due, in
// case the reload fails and they start again. A generation already ended
// (a second hang-up during a reload) has nothing to add.
void Supervisor::keepSchedule() {
  if (!current_ || current_->endedBy() != 0) return;
  if (auto r = now_.runner.lock()) keptDue_ = r->nextDues();
}

void Supervisor::stop(int sig) {
  if (stopSig_ == 0) stopSig_ = sig;
  if (current_) current_->end(sig);
  reloadWake_.notify();
  health_.stop();
  if (building_) building_->notify();
}

// The runner adds each check's error to the list as that check ends.
asio::awaitable<void> runToEnd(std::shared_ptr<Runner> r) { (void)co_await r->run(); }

// The spool for a configuration's runners, or null when it has none. The
// spool is opened once and kept across reloads with its queue; a reload
// changes its bounds, and a new directory takes effect at the next start.
std::shared_ptr<deliver::Spool> Supervisor::useSpool(const Config& conf) {
  if (!conf.Spool || conf.Spool->Dir.empty()) return nullptr;
  const config::SpoolConfig& want = *conf.Spool;
  if (!now_.spool) {
    now_.spool = deliver::Spool::open(
        loop().get_executor(),
        {want.Dir, want.MaxSize, want.MaxAge, want.ReplayRate, want.ReplayNewest, want.ReplayAllWithin / 1'000'000'000},
        log_);
    if (!now_.spool) return nullptr;
    router_->useSpool(now_.spool);
  } else {
    if (now_.spool->settings().dir != want.Dir)
      log_.warning("daemon.Config.reload: The spool stays in '{}' until the agent is restarted; '{}' is not used yet.",
                   now_.spool->settings().dir, want.Dir);
    now_.spool->setBounds(want.MaxSize, want.MaxAge);
    now_.spool->setReplay(want.ReplayRate, want.ReplayNewest, want.ReplayAllWithin / 1'000'000'000);
  }
  // Keys for the senders, so that results left from an earlier run leave
  // before the first check reports.
  if (conf.NscaConfig) router_->know(destOf(*conf.NscaConfig), sessionKeyOf(*conf.NscaConfig, conf.keylog));
  if (conf.Icinga2) router_->know(apiDestOf(*conf.Icinga2), apiKeyOf(*conf.Icinga2));
  for (const auto& check : conf.checks)
    if (check->NscaConfig) router_->know(destOf(*check->NscaConfig), sessionKeyOf(*check->NscaConfig, conf.keylog));
  router_->unclaimed();
  return now_.spool;
}

// A start or reload that ends with no checks at all is almost always a
// mistake (a misspelt ConfDir, definitions in the wrong folder).
void Supervisor::warnNoChecks() {
  log_.warning("daemon.Config.Run: No checks to run: none loaded from '{}'.", now_.conf->ConfDir);
}

void Supervisor::startGeneration(std::vector<RunSpec> runs) {
  auto gen = std::make_shared<Generation>();
  // A reload that completes after the stop signal still starts its runners;
  // they end at their first wait.
  if (stopSig_ != 0) gen->end(stopSig_);
  current_ = gen;
  const bool keylog = now_.conf->keylog;
  useSpool(*now_.conf);
  router_->configure(deliverySettings(now_.conf->Delivery));
  if (now_.conf->Icinga2) router_->creating(apiDestOf(*now_.conf->Icinga2), creationOf(*now_.conf));
  shared_->slots.setLimit(static_cast<size_t>(now_.conf->MaxConcurrent));
  // The checks' errors are in the log and in `status`; a stop does not return them.
  auto r = std::make_shared<Runner>(std::move(runs), keylog, gen, shared_, router_);
  now_.runner = r;
  shared_->board.keepOnly(now_.conf->checks);
  pruneCgroups(false);
  runners_.add();
  spawnTask(loop().get_executor(), "runners", logTaskErrors(log_), runToEnd(std::move(r)),
            [self = shared_from_this()](Result<>) { self->runners_.done(); });
}

// Once per agent run, before the first check starts: the checks' cgroups,
// or why there are none (said once). What an earlier life of the agent left
// in them (a SIGKILL, a crash) is ended and removed first.
void Supervisor::openCgroups() {
  const auto& cg = now_.conf->Cgroups;
  CgroupSettings s;
  s.enabled = cg.Enabled;
  s.parent = cg.Parent;
  auto tree = CgroupTree::open(s);
  if (!tree) {
    if (cg.Enabled)
      log_.warning("daemon.Config.Run: Checks run without cgroups: {}.", tree.error().text());
    else
      log_.info("daemon.Config.Run: Checks run without cgroups: {}.", tree.error().text());
    return;
  }
  const std::string checks = ((*tree)->path() == "/" ? "" : (*tree)->path()) + "/checks";
  const size_t ended = (*tree)->prune({}, true);
  if (ended > 0)
    log_.warning("daemon.Config.Run: Ended {} left in {} by an earlier run of the agent.",
                 ended == 1 ? std::string("1 process") : fmt::format("{} processes", ended), checks);
  std::string controllers;
  for (const auto& c : (*tree)->controllers()) controllers += (controllers.empty() ? "" : ", ") + c;
  log_.info("daemon.Config.Run: Checks run in cgroups under {}{}; limits: {}.", checks,
            (*tree)->movedAgent() ? fmt::format(" (the agent moved itself into {}/agent)", (*tree)->path()) : "",
            controllers.empty() ? "none available" : controllers);
  shared_->cgroups = std::move(*tree);
}

// A reload removes the cgroups of checks that are gone once they are
// empty (a run still going keeps its own until the next reload or the
// stop); the stop ends and removes them all.
void Supervisor::pruneCgroups(bool all) {
  if (!shared_->cgroups) return;
  std::unordered_set<std::string> keep;
  if (!all)
    for (const auto& c : now_.conf->checks) keep.insert(CgroupTree::safeName(c->Name));
  const size_t ended = all ? shared_->cgroups->removeAll() : shared_->cgroups->prune(keep, false);
  if (ended > 0)
    log_.info("daemon.Config.Run: Ended {} left in the checks' cgroups at the stop.",
              ended == 1 ? std::string("1 process") : fmt::format("{} processes", ended));
}

asio::awaitable<void> Supervisor::starter(std::vector<RunSpec> runs) {
  taskStarting("starter");
  log_.debug("daemon.Config.Run: Starting {} checks.", runs.size());
  const size_t n = runs.size();
  startGeneration(std::move(runs));
  setReady();
  log_.debug("daemon.Config.Run: Started {} checks.", n);
  if (n == 0) warnNoChecks();
  co_return;
}

// A failed reload leaves the running configuration in charge, as nginx and
// Icinga 2 do: its checks start again on their schedules, and systemd hears
// READY=1 with the failure, so the unit does not stay "reloading".
asio::awaitable<Result<Supervisor::Built>> Supervisor::reload() {
  setReload();
  const std::string path = now_.conf->confPath.value_or("");
  const bool keylog = now_.conf->keylog;

  Result<Built> built = co_await build(path, keylog);
  if (reloadAbandoned_) co_return fail(built.error());
  if (!built) co_return fail(built.error());
  if (built->failed) {
    log_.error("daemon.Config.reload: Received error when preparing new config: {}", built->failed->text());
  } else {
    // The previous configuration stays only with the runner still reading it.
    now_.conf = built->conf;
  }
  noteReloadOutcome(*built);
  setReady();
  co_return built;
}

// What `status`, the health result and systemd's STATUS= say of a reload. A
// definition file that did not load fails the reload as a broken agent file
// does, though the other definitions take over.
void Supervisor::noteReloadOutcome(const Built& b) {
  if (b.failed) {
    shared_->board.noteReload(fail(*b.failed), false);
    return;
  }
  const auto& problems = b.conf->problems;
  if (problems.empty()) {
    shared_->board.noteReload({}, true);
    return;
  }
  std::vector<std::string> lines;
  for (const auto& p : problems) {
    const std::string& t = p.err.text();
    lines.push_back(t.starts_with(p.path) ? t : p.path + ": " + t);
  }
  const std::string text = fmt::format("{} check definition file{} did not load: {}", problems.size(),
                                       problems.size() == 1 ? "" : "s", fmt::join(lines, "; "));
  log_.error("daemon.Config.reload: {}; the checks of the other files run.", oneLine(text));
  shared_->board.noteReload(fail(text), true);
}

// Building a configuration reads and parses files and looks users up: off
// the loop, which carries on taking signals and running other generations.
// A stop waits for the builder at most kReloadGraceOnStop, then leaves it
// behind: the thread holds nothing that needs cleaning, and whatever it
// builds is dropped.
asio::awaitable<Result<Supervisor::Built>> Supervisor::build(const std::string& path, bool keylog) {
  auto work = std::make_shared<ReloadWork<Built>>();
  work->wake = std::make_shared<Wakeup>(loop().get_executor());
  work->ex = loop().get_executor();
  building_ = work->wake;
  std::thread builder([work, path, keylog, &log = log_, hook = hooks_.whileReloading, old = now_.conf] {
    Result<Built> built = fail("configuration was not built");
    std::optional<Error> failed;
    try {
      auto c = config::NewConfig(path, keylog, log);
      if (c) {
        std::shared_ptr<const Config> conf = std::move(*c);
        built = Built{conf, prepareRuns(*conf)};
      } else {
        failed = std::move(c.error());
      }
      if (hook) hook();
    } catch (const std::exception& e) {
      failed = Error(std::string("building the configuration failed: ") + e.what());
    }
    // The running configuration's checks go on: their users are looked up
    // again here, off the loop, as for a new configuration.
    if (failed) {
      try {
        built = Built{old, prepareRuns(*old), std::move(failed)};
      } catch (const std::exception& e) {
        built = fail(fmt::format("{}; and the running configuration's checks could not be prepared again: {}",
                                 failed->text(), e.what()));
      }
    }
    work->finish(std::move(built));
  });

  std::optional<Wakeup::time_point> giveUpAt;
  for (;;) {
    if (stopSig_ != 0 && !giveUpAt) giveUpAt = Wakeup::time_point::clock::now() + kReloadGraceOnStop;
    const bool woken = co_await building_->wait(giveUpAt.value_or(Wakeup::time_point::max()));
    if (work->isFinished()) break;
    if (giveUpAt && !woken && work->abandon()) {
      building_.reset();
      builder.detach();
      log_.error(
          "daemon.Config.reload: The new configuration was still being built {} s after the stop signal; "
          "stopping without it.",
          std::chrono::seconds(kReloadGraceOnStop).count());
      reloadAbandoned_ = true;
      co_return fail("the reload was abandoned at the stop");
    }
  }
  building_.reset();
  builder.join();
  std::lock_guard lock(work->m);
  co_return std::move(work->built);
}

asio::awaitable<void> Supervisor::reloadLoop() {
  taskStarting("reload loop");
  log_.debug("daemon.Config.Run: Starting reload loop.");
  for (;;) {
    while (stopSig_ == 0 && reloadSig_ == 0) {
      co_await reloadWake_.wait();
    }
    if (stopSig_ != 0) {
      log_.debug("daemon.Config.Run: Received a stop signal; reload tearing down.");
      break;
    }
    // Every hang-up so far is folded into this one reload, which reads the
    // files as they are now. A generation that the previous reload started
    // while this hang-up was arriving ends too.
    const int sig = std::exchange(reloadSig_, 0);
    keepSchedule();
    if (current_) current_->end(sig);
    auto built = co_await reload();
    if (reloadAbandoned_) break;  // logged; the stop goes on, and a stop is no failure
    if (!built) {
      // Not even the running configuration's checks could be prepared again.
      log_.error("daemon.Config.Run: Received error when reloading: {}", built.error().text());
      shared_->board.noteReload(fail(built.error()), false);
      continue;
    }
    std::vector<RunSpec> runs = std::move(built->runs);
    const size_t n = runs.size();
    if (built->failed) {
      log_.error("daemon.Config.Run: Received error when reloading: {}", built->failed->text());
      // Each check keeps its next tick; one that was in a run starts a fresh period.
      const auto now = Ticker::clock::now();
      for (auto& run : runs)
        if (auto it = keptDue_.find(run.check->Name); it != keptDue_.end())
          run.firstTick = std::max(Ticker::duration::zero(), it->second - now);
      log_.warning("daemon.Config.Run: Keeping the running configuration after the failed reload; its {} checks go on.",
                   n);
    } else {
      log_.info("daemon.Config.Run: Reloaded the configuration from '{}': {} checks.",
                now_.conf->confPath.value_or(config::kDefaultConfPath), n);
    }
    keptDue_.clear();
    log_.debug("daemon.Config.Run: Starting {} checks.", n);
    startGeneration(std::move(runs));
    log_.debug("daemon.Config.Run: Started {} checks.", n);
    if (n == 0) warnNoChecks();
  }
  co_await shared_->checkHolds.wait();
  log_.debug("daemon.Config.Run: Closed reload loop.");
}

asio::awaitable<void> Supervisor::stopHandler() {
  taskStarting("stop handler");
  log_.debug("daemon.Config.Run: Starting stop handler.");
  std::error_code ec;
  int sig = co_await queues_->stopChan.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    log_.error("daemon.Config.Run: Stop queue failed: {}", ec.message());
  } else {
    log_.debug("daemon.Config.Run: Received stop signal {} ({}).", sigName(sig), sig);
    stop(sig);
  }
  co_await shared_->checkHolds.wait();
  notifySystemd("STOPPING=1", "daemon.Config.stop", "STOPPING");
}

asio::awaitable<void> Supervisor::closer() {
  co_await tasks_.wait();
  co_await shared_->checkHolds.wait();
  // Replays end at their next result; kept-open sessions end with QUIT.
  router_->stopReplay();
  co_await router_->close();
  log_.debug("daemon.Config.Run: Closing errChan");  // a fixed text: operators' log filters match it
}

Result<> Supervisor::run() {
  auto& io = loop();
  io.restart();
  auto ex = io.get_executor();
  auto self = shared_from_this();
  // A task that fails is logged by its sink, counts as done, and its
  // failure is part of the result: a broken task never holds up the stop.
  auto taskDone = [self](Result<> end) {
    if (!end) self->results_.add(std::move(end.error()));
    self->tasks_.done();
  };
  log_.debug("daemon.Config.Run: Starting.");
  auto control = ControlSocket::open(now_, shared_, router_, log_);
  if (!control) return fail(std::move(control.error()));
  control_ = std::move(*control);
  openCgroups();
  std::vector<RunSpec> first = prepareRuns(*now_.conf);
  armReloadQueue();
  watchdog_->start();
  tasks_.add(4);
  spawnTask(ex, "starter", logTaskErrors(log_), starter(std::move(first)), taskDone);
  spawnTask(ex, "reload loop", logTaskErrors(log_), reloadLoop(), taskDone);
  spawnTask(ex, "stop handler", logTaskErrors(log_), stopHandler(), taskDone);
  spawnTask(ex, "health", logTaskErrors(log_), health_.run(), taskDone);
  spawnTask(ex, "closer", logTaskErrors(log_), closer(), [self](Result<> end) {
    if (!end) self->results_.add(std::move(end.error()));
    self->done_ = true;
    self->watchdog_->stop();
  });
  while (!done_ && io.run_one() > 0) {
  }

  // The stop has ended every generation and no run is in progress, so the
  // runners are leaving; let them, within a bound.
  const auto deadline = std::chrono::steady_clock::now() + kRunnerGrace;
  while (runners_.count() > 0 && std::chrono::steady_clock::now() < deadline)
    io.run_one_for(std::chrono::milliseconds(50));
  // What is queued stays for the next start.
  router_->stopReplay();
  pruneCgroups(true);
  if (control_) control_->close();
  // Unsubscribe, and let the cancelled waits finish now rather than in a later run of the loop.
  queues_.reset();
  reloadWake_.notify();
  watchdog_->stop();
  health_.stop();
  io.poll();

  return results_.toError();
}

}  // namespace

SignalQueues::SignalQueues() : stopChan(loop()), reloadChan(loop()) {}

// asio takes the signals back to their default as the sets go.
SignalQueues::~SignalQueues() {
  std::error_code ec;
  stopChan.clear(ec);
  reloadChan.clear(ec);
  signalDispositionsChanged();
}

std::unique_ptr<SignalQueues> setupOS() {
  auto q = std::make_unique<SignalQueues>();
  // The only possible failure is a bad signal number, which these fixed lists never hold.
  std::error_code ec;
  for (int s : stopSigs) q->stopChan.add(s, ec);
  for (int s : reloadSigs) q->reloadChan.add(s, ec);
  // Checks start with these back at their default.
  signalDispositionsChanged();
  return q;
}

Result<> Run(std::unique_ptr<config::Config> conf, log::Logger& log, std::unique_ptr<SignalQueues> queues,
             SupervisorHooks hooks) {
  if (!conf) return fail("no agent configuration to run");
  if (!queues) queues = setupOS();
  auto s = std::make_shared<Supervisor>(std::move(conf), log, std::move(queues), std::move(hooks));
  return s->run();
}

}  // namespace ostrell::exec
