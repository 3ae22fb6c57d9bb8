// Construction of the broker and the choice of the orchestrator class.
#include <fmt/format.h>

#include <vector>

#include "varnit/core/repr.h"
#include "varnit/core/value_text.h"
#include "varnit/log/log_utils.h"
#include "varnit/net/rpc/rpc_secret.h"
#include "wispen/bringup_bases/orchestrator_registration.h"
#include "wispen/bringup_broker/bring_up.h"
#include "wispen/bringup_broker/module.h"
#include "wispen/bringup_options/bringup_broker_options.h"
#include "wispen/bringup_rpc/bringup_rpc.h"
#include "wispen/loader/loadcore.h"
#include "wispen/support/exceptions.h"
#include "wispen/support/schema.h"

namespace wispen::bringup_broker {

using varnit::Value;

namespace {

// The number that text() shows, counting from 1. The constructor takes it in its initializer list,
// so a construction that throws later has still used one up.
uint64_t next_serial() {
  static uint64_t serial = 0;  // the process starts no threads
  return ++serial;
}

// The clean files as the load's arguments: each element of a list, or one path given as text.
std::vector<Value> clean_file_arguments(const Value& clean_files) {
  // A single path such as "a.yaml" becomes a list of one. Text has to be tested first, because the
  // list check below would refuse it.
  if (clean_files.is_text()) return {clean_files};
  if (!clean_files.is_list()) {
    throw varnit::WrongTypeError(
        fmt::format("clean_files must be a list of clean files, not {}", clean_files.type_name()));
  }
  return std::vector<Value>(clean_files.as_list().begin(), clean_files.as_list().end());
}

// The clean information of `clean_files`. A missing key, wrong type or missing attribute becomes
// "Could not load clean configuration." with that failure as its cause; other failures pass.
Value load_clean_files(const Value& clean_files) {
  // Made inside the handler: only there is the failure the current exception.
  auto could_not_load = [] {
    return varnit::Error("Could not load clean configuration.")
        .with_cause(std::current_exception());
  };
  // The arguments are converted inside the try as well, so clean files given as the number 3 are
  // also reported as a clean configuration that could not be loaded.
  try {
    loader::WispenFileLoader clean_loader;
    return clean_loader.load(clean_file_arguments(clean_files));
  } catch (const varnit::MissingKeyError&) {
    throw could_not_load();
  } catch (const varnit::WrongTypeError&) {
    throw could_not_load();
  } catch (const varnit::MissingAttributeError&) {
    throw could_not_load();
  }
}

// The first key of the clean configuration's `bringup` section, or nullopt.
std::optional<std::string> first_bringup_class_name(const Value& clean_config) {
  if (!clean_config.is_map()) return std::nullopt;
  const Value* section = clean_config.as_map().find("bringup");
  if (!section || !section->is_map() || section->as_map().empty()) return std::nullopt;
  // Only the first entry of the section counts; later ones are ignored. Its value is not looked at
  // here: the constructor refuses one that is no mapping.
  return section->as_map().entry_at(0).key;
}

}  // namespace

// Settles the broker's fields in order of precedence: the command line over the arguments, a named
// orchestrator over the class in the bring-up entry, a given clean configuration over the clean
// files. It starts no worker; enter() does that.
BringUp::BringUp(BringUpParams params) : _hostname(LOCALHOST), serial_(next_serial()) {
  load_bringup_broker_module();
  varnit::Logger& logger = broker_logger();
  // One set of attributes shared by all brokers of the process, so constructing a second broker
  // replaces what the first one stored here.
  ClassAttributes& base_class = class_attributes();

  orchestrator = params.orchestrator;
  clean_files = params.clean_files;
  bringup_log_level = params.bringup_log_level;
  // Assigned even when nothing was given, so that an entry left by an earlier broker cannot pass
  // for this one's.
  base_class.bringup_clean_config =
      varnit::truthy(params.bringup_clean_config) ? params.bringup_clean_config : Value::map();

  serverport_ = std::make_unique<varnit::SharedInt32>(REQUEST_KERNEL_TO_ALLOCATE_PORT);

  cli_parser = std::make_unique<utils::ArgvQuotingParser>(
      varnit::ArgumentParser::Settings{.add_help = false});
  bringup_broker_options::populate_bringup_broker_parser(*cli_parser);
  varnit::Map parsed;
  try {
    parsed = utils::parse_cli_args(*cli_parser);
  } catch (const std::exception&) {
    cli_parser->print_usage();
    throw;
  }
  // What was parsed replaces the argument of the same name. An option left off the command line
  // must therefore be missing from `parsed`, not present as None, or it would wipe out the
  // argument.
  for (const auto& entry : parsed) {
    if (entry.key == "orchestrator") {
      orchestrator = entry.value;
    } else if (entry.key == "clean_files") {
      clean_files = entry.value;
    } else if (entry.key == "bringup_log_level") {
      bringup_log_level = entry.value;
    } else {
      cli_attributes.set(entry.key, entry.value);
    }
  }
  // Comes after the loop, so the text "None" means no level whether it was an argument or came
  // from the command line.
  if (bringup_log_level.is_text() && bringup_log_level.as_text() == "None") {
    bringup_log_level = Value();
  }

  logger.debug("Detecting and importing the bringup worker class...");
  varnit::get_logger("varnit.utils.yaml.loader").set_level(level_to_set);

  Value chosen;
  if (varnit::truthy(orchestrator)) {
    try {
      chosen = Value(support::translate(varnit::text_form(orchestrator)));
      logger.debug(fmt::format("Import of {} successful.", varnit::text_form(orchestrator)));
    } catch (const std::exception&) {
      throw varnit::Error("Could not import bringup class.").with_cause(std::current_exception());
    }
  }

  Value clean_config = params.clean_config;
  // A clean configuration that was handed in wins, and the clean files are then not even opened.
  if (!varnit::truthy(params.clean_config) && varnit::truthy(clean_files)) {
    clean_config = load_clean_files(clean_files);
  }
  base_class.clean_config = clean_config;

  std::optional<std::string> class_name = first_bringup_class_name(clean_config);
  if (!class_name) logger.debug("Could not find bringup worker class name.");
  // A bring-up configuration given by the caller is kept. Otherwise it is the first entry of the
  // `bringup` section; a class name proves that both maps exist, so they are used here without
  // another check.
  if (varnit::truthy(clean_config) && !varnit::truthy(base_class.bringup_clean_config)) {
    const Value* entry =
        class_name ? clean_config.as_map().find("bringup")->as_map().find(*class_name) : nullptr;
    if (entry) {
      // The entry shares its map with the clean configuration, so taking `class` out below takes
      // it out there too.
      base_class.bringup_clean_config = *entry;
    } else {
      logger.debug("Could not derive bringup clean configuration.");
    }
  }

  if (varnit::truthy(base_class.bringup_clean_config)) {
    Value& entry = base_class.bringup_clean_config;
    if (!entry.is_map()) {
      throw varnit::WrongTypeError(
          fmt::format("The bringup entry of the clean configuration must be a mapping, not {}: {}",
                      entry.type_name(), varnit::repr(entry)));
    }
    if (entry.as_map().contains("class")) {
      // Taken out even when a named orchestrator wins, so that only the orchestrator's settings
      // stay in the entry.
      Value configured = entry.as_map().pop("class");
      if (varnit::truthy(chosen)) {
        // Naming the same class in both places is no conflict and is not logged.
        if (varnit::truthy(configured) && !(configured == chosen)) {
          logger.debug(
              fmt::format("Ignoring the bringup class {} specified as part of clean "
                          "configuration.",
                          varnit::text_form(configured)));
        }
      } else {
        chosen = configured;
      }
    } else {
      logger.debug("The bringup class was not imported successfully.");
    }
  }

  // An empty choice is told apart from a wrong one first: nothing named at all gets its own
  // exception, while a class outside the worker hierarchy gets the error below.
  if (!varnit::truthy(chosen)) throw exceptions::NoOrchestratorSpecified();
  if (!chosen.is_class() || !chosen.as_class()->is_subclass_of(*bringup_worker_base_class())) {
    throw varnit::Error(fmt::format(
        "The specified bringup class {} does not inherit from BringUpWorkerBase as required.",
        varnit::text_form(chosen)));
  }
  bring_up_class = chosen.as_class();

  // Needs the bring-up entry settled, since its `log_level` counts when no level was given. It
  // also decides whether the messages below appear: at level "error" the next line is not logged.
  _derive_and_set_log_level();
  logger.info(fmt::format("Using the following bringup class : {}.", varnit::text_form(chosen)));
  // The worker serves the orchestrator's table of names (BringUpWorkerBase::served_names) and the
  // probe `test_connection`; nothing has to be set into the class.

  bringup_kwargs = params.kwargs;
  debug = params.debug;
  help_requested = params.help_requested;
  // Made before the fork, so both sides hold it; it travels only in the Authorization header.
  secret_ = varnit::make_rpc_secret();

  // Asked after the level was derived, so a debug level from the entry already counts. The check
  // also spares formatting whole configurations that nobody would see.
  if (logger.is_enabled_for(varnit::kDebug)) {
    logger.debug(varnit::banner("Bringup instantiated."));
    logger.debug(
        fmt::format("clean_files={}\norchestrator={}\nbringup_log_level={}\nclean_config={}\n"
                    "bringup_clean_config={}\ndebug={}",
                    varnit::pformat(clean_files), varnit::text_form(orchestrator),
                    varnit::text_form(bringup_log_level), varnit::pformat(base_class.clean_config),
                    varnit::pformat(base_class.bringup_clean_config), debug ? "True" : "False"));
  }
}

// Sets the level of the logger that all brokers share, not of this broker alone.
void BringUp::_set_log_level(int level) { broker_logger().set_level(level); }

std::string BringUp::text() const {
  return fmt::format("<{}.BringUp object #{}>", kBringUpBrokerModule, serial_);
}

}  // namespace wispen::bringup_broker
