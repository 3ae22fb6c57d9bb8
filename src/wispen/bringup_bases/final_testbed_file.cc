// The YAML file describing the test bed that was actually launched.
#include <fmt/format.h>

#include "varnit/core/value_text.h"
#include "varnit/host/replace_file.h"
#include "varnit/yaml/yaml.h"
#include "wispen/bringup_bases/bringup_worker_base.h"

namespace wispen {

// An explicit output name wins over the job runner's naming, and with neither of them nothing is
// written. An empty configuration ends the call before any name is checked, so even a misshapen
// name goes unreported then.
void BringUpWorkerBase::_write_final_actual_tb_yaml_file() {
  if (!varnit::truthy(testbed_config)) return;
  std::string file_name;
  if (varnit::truthy(tb_yaml_output_file_name)) {
    if (!tb_yaml_output_file_name.is_text()) {
      throw varnit::WrongTypeError(
          fmt::format("tb_yaml_output_file_name: a file name is needed, not {}",
                      varnit::text_form(tb_yaml_output_file_name)));
    }
    file_name = tb_yaml_output_file_name.as_text();
  } else if (varnit::truthy(plindo)) {
    if (!varnit::truthy(runinfo_dir)) {
      throw varnit::InvalidValueError(
          "Cannot write the final testbed file: job-runner mode needs a run-information "
          "directory (runinfo_dir), and none was given.");
    }
    // With runinfo_dir "/run", task "t7" gives "/run/testbed_t7.actual.yaml"; a null or empty task
    // id gives "/run/testbed.actual.yaml".
    file_name = varnit::truthy(taskid)
                    ? fmt::format("{}/testbed_{}.actual.yaml", varnit::text_form(runinfo_dir),
                                  varnit::text_form(taskid))
                    : fmt::format("{}/testbed.actual.yaml", varnit::text_form(runinfo_dir));
  } else {
    return;
  }
  // The content is made first, so content YAML cannot hold never touches the file.
  std::string text = varnit::dump_yaml(testbed_config);
  // Waiting after the dump means that a configuration YAML cannot hold fails at once, without the
  // pause.
  sleep_for(final_file_pause);
  varnit::replace_file(file_name, text);
}

}  // namespace wispen
