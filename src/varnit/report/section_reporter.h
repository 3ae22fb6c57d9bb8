// Section reporters of the framework's test-script component: each reports one section through
// the report client of the reporter it hangs under.
#pragma once

#include <memory>

#include "varnit/report/report_client.h"
#include "varnit/report/results.h"
#include "varnit/report/steps.h"

namespace varnit {

/// Something section reporters hang under (a run reporter, another section reporter).
class ReportingParent {
 public:
  virtual ~ReportingParent() = default;
  /// The report client that reporters under this one send through, or null when there is none.
  virtual std::shared_ptr<ReportClient> report_client() const = 0;
  /// The identifier of the plug-in entry reported under, for identifiers of what is tested under
  /// it. The default has none: throws MissingAttributeError.
  virtual std::shared_ptr<const TestableId> plugin() const;
};

/// The base of section reporters: the section reported, and the client when the parent has one.
class BaseSectionReporter : public ReportingParent {
 public:
  /// Reports `section` (not owned; it must outlive the reporter) through the client of `parent`
  /// (not kept; null for none).
  BaseSectionReporter(Section& section, const ReportingParent* parent);

  /// The section given to the constructor.
  Section& section() const { return section_; }
  /// The report client, or null when there is none.
  const std::shared_ptr<ReportClient>& client() const { return client_; }
  std::shared_ptr<ReportClient> report_client() const override { return client_; }

 private:
  Section& section_;
  std::shared_ptr<ReportClient> client_;
};

/// Reports a nested section: opens it under the parent's section and closes it with its result.
class SectionReporter : public BaseSectionReporter {
 public:
  using BaseSectionReporter::BaseSectionReporter;

  /// Opens the section with `fields`. Without a client does nothing. Throws what the client throws.
  void start(const Map& fields);
  /// Closes the section with `result`. Without a client does nothing. Throws what the client
  /// throws.
  void stop(const Result& result);
};

}  // namespace varnit
