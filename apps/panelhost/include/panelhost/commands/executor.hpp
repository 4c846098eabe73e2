// The executor: the body of the thread "cmd_loop". It takes one Command at a time from
// the rendezvous command channel, runs its procedure, keeps the live "command_state" from
// "running" to "done", honours cancellation and project closing by command id, hands
// failed commands to the error log, and pauses the logger after a minute without commands.
#pragma once

#include <memory>
#include <random>

#include "panelhost/commands/common.hpp"
#include "panelhost/core/command.hpp"

namespace panelhost::commands {

class Executor {
 public:
  // The state's clock times the channel wait, the idle pause and the command times.
  Executor(std::shared_ptr<UIState> state, channels::Receiver<Command> receiver);

  // Once before the first command: stops a tilt calibration the service may still run.
  void start();

  // One wait of up to 1 s on the channel, and the command or the idle pause that follows.
  void step();

  // Runs one command through the whole life of "command_state".
  void execute(Command command);

 private:
  void pause_logging_when_idle();

  std::shared_ptr<UIState> state_;
  channels::Receiver<Command> receiver_;
  std::mt19937 rng_;
};

// The thread body: start, then step for ever.
[[noreturn]] void user_command_loop(channels::Receiver<Command> receiver, std::shared_ptr<UIState> ui);

}  // namespace panelhost::commands
