/*
 * Forwards the start and stop of a section to the report client, if there is one.
 */
#include "varnit/report/section_reporter.h"

namespace varnit {

std::shared_ptr<const TestableId> ReportingParent::plugin() const {
  throw MissingAttributeError("the reporter has no attribute 'plugin'");
}

// The client is fetched once, here, so `parent` is not needed after construction.
BaseSectionReporter::BaseSectionReporter(Section& section, const ReportingParent* parent)
    : section_(section), client_(parent ? parent->report_client() : nullptr) {}

void SectionReporter::start(const Map& fields) {
  if (client()) client()->start_section(fields);
}

void SectionReporter::stop(const Result& result) {
  if (client()) client()->stop_section(Map{{"result", result.to_value()}});
}

}  // namespace varnit
