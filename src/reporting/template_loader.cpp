#include "reporting/template_loader.h"

#include <filesystem>
#include <system_error>

#include "jinja/compile.h"
#include "jinja/embedded.h"
#include "reporting/filters.h"

namespace tessaro::reporting {

std::shared_ptr<jinja::Loader> default_template_loader() {
  // The program reads its templates only from the table embedded at build
  // time; the folder named here is what getTemplateDir reports.
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  filters::set_template_dir((ec ? std::filesystem::path(".") : cwd).string() + "/templates");
  return std::make_shared<jinja::EmbeddedLoader>(jinja::embedded_templates());
}

}  // namespace tessaro::reporting
