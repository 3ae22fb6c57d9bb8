/*
 * Sends one device's clean to the report client as a section: opened by start(), filled by
 * details, extras and nested sections, and closed by stop(). Opening can be split in two, with
 * prepare_start() encoding the request early and start() sending it. Both build the same fields
 * from the section. Without a client nothing is sent, but the section is still read and nested
 * sections are still linked.
 */
#include "wispen/reporter/reporter.h"

#include "varnit/yaml/testbed.h"

namespace wispen {

namespace {

// The fields a device section opens with; reading them may throw (a cleaner's description).
varnit::Map section_fields(DeviceSection& section) {
  varnit::Map fields;
  fields.set("type", "Device");
  fields.set("id", section.uid().str());
  fields.set("cleaner", section.cleaner().class_name());
  fields.set("logfile", section.logfile());
  std::string doc = section.cleaner().class_doc();
  if (!doc.empty()) fields.set("description", doc);
  return fields;
}

}  // namespace

WispenDeviceReporter::WispenDeviceReporter(DeviceSection& section,
                                           const varnit::ReportingParent* parent)
    : varnit::BaseSectionReporter(section, parent), section_(section) {}

void WispenDeviceReporter::taskresults(varnit::Section&) {}

void WispenDeviceReporter::prepare_start() noexcept {
  try {
    if (client()) start_request_ = client()->encode_start_section(section_fields(section_));
  } catch (const std::exception&) {
    // An empty request is the mark for "not prepared", which makes start() read the fields again.
    start_request_.clear();
  }
}

void WispenDeviceReporter::start() {
  // Only a client can have filled the request, so client() is not tested in this branch.
  if (!start_request_.empty()) {
    client()->start_encoded_section(start_request_);
    return;
  }
  varnit::Map fields = section_fields(section_);
  if (client()) client()->start_section(fields);
}

void WispenDeviceReporter::stop(std::exception_ptr) {
  varnit::Map fields;
  fields.set("result", section_.result().to_value());
  const std::shared_ptr<varnit::Device>& device = section_.device();
  // The order matters: the device may be null and may lack the attribute, so both are checked
  // before clean() is read. Empty clean data is left out.
  if (device && device->has_attr("clean") && varnit::truthy(device->clean())) {
    fields.set("device_clean", device->clean());
  }
  if (client()) client()->stop_section(fields);
}

void WispenDeviceReporter::add_detail(const varnit::Value& detail) {
  if (client()) client()->add_detail(detail);
}

void WispenDeviceReporter::add_extra(const varnit::Map& extras) {
  if (client()) client()->add_extra(extras);
}

std::shared_ptr<varnit::SectionReporter> WispenDeviceReporter::nested_reporter(
    varnit::Section& nested) {
  // Set before the client test, so the link exists even when null is returned.
  nested.parent = &section_;
  if (!client()) return nullptr;
  return std::make_shared<varnit::SectionReporter>(nested, this);
}

std::shared_ptr<varnit::SectionReporter> WispenDeviceReporter::testcase(varnit::Section& nested) {
  return nested_reporter(nested);
}
std::shared_ptr<varnit::SectionReporter> WispenDeviceReporter::section(varnit::Section& nested) {
  return nested_reporter(nested);
}
std::shared_ptr<varnit::SectionReporter> WispenDeviceReporter::steps(varnit::Section& nested) {
  return nested_reporter(nested);
}
std::shared_ptr<varnit::SectionReporter> WispenDeviceReporter::child(varnit::Section& nested) {
  return nested_reporter(nested);
}

}  // namespace wispen
