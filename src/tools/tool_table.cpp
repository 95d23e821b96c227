/*
 * Maps the module name of a backend tool to the function that runs it, so that a caller can pick a
 * tool by string and hand it the argument list. Apart from backendversion, whose header is
 * included, the run functions are just declared here, each in its own namespace, and the linker
 * finds their definitions. A new tool therefore needs both a declaration and a table entry, and a
 * namespace or parameter list that differs from the definition fails at link time.
 */
#include "tools/tool_table.h"

#include "velmora/backendversion.h"

namespace tessaro::tools {

namespace capacity { void run(const std::vector<std::string>& args); }
namespace split_trainval { void run(const std::vector<std::string>& args); }
namespace system_meter { void run(const std::vector<std::string>& args); }
namespace bias_meter { void run(const std::vector<std::string>& args); }
namespace buildMEClassifier { void run(const std::vector<std::string>& args); }
namespace measured_xgboost { void run(const std::vector<std::string>& args); }
namespace get_model_info { void run(const std::vector<std::string>& args); }
namespace toPythonPredictor { void run(const std::vector<std::string>& args); }
namespace autosizing_thermal_NN { void run(const std::vector<std::string>& args); }
namespace model_meter_pt { void run(const std::vector<std::string>& args); }
namespace printmodel_pt { void run(const std::vector<std::string>& args); }
namespace export_onnx { void run(const std::vector<std::string>& args); }  // the "export" tool
namespace attribute_select { void run(const std::vector<std::string>& args); }
namespace predict_build_time { void run(const std::vector<std::string>& args); }
namespace predict_rigor_time { void run(const std::vector<std::string>& args); }
namespace predict_sgd_time { void run(const std::vector<std::string>& args); }
namespace train_pytorch_sigmoid { void run(const std::vector<std::string>& args); }
namespace train_rigor { void run(const std::vector<std::string>& args); }

// Each tool module adds its entry here.
const std::map<std::string, ToolRun>& tool_table() {
  // Built on the first call and shared by later ones. The key need not equal the namespace:
  // "export" runs export_onnx::run, because export is a C++ keyword and cannot name a namespace.
  // Keys must differ, since a map holds one entry per key and drops a repeat silently.
  static const std::map<std::string, ToolRun> table = {
      {"backendversion", &velmora::backendversion::run},
      {"capacity", &capacity::run},
      {"split_trainval", &split_trainval::run},
      {"system_meter", &system_meter::run},
      {"bias_meter", &bias_meter::run},
      {"buildMEClassifier", &buildMEClassifier::run},
      {"measured_xgboost", &measured_xgboost::run},
      {"get_model_info", &get_model_info::run},
      {"toPythonPredictor", &toPythonPredictor::run},
      {"autosizing_thermal_NN", &autosizing_thermal_NN::run},
      {"model_meter_pt", &model_meter_pt::run},
      {"printmodel_pt", &printmodel_pt::run},
      {"export", &export_onnx::run},
      {"attribute_select", &attribute_select::run},
      {"predict_build_time", &predict_build_time::run},
      {"predict_rigor_time", &predict_rigor_time::run},
      {"predict_sgd_time", &predict_sgd_time::run},
      {"train_pytorch_sigmoid", &train_pytorch_sigmoid::run},
      {"train_rigor", &train_rigor::run},
  };
  // The reference stays valid until static objects are destroyed at exit. Unknown names are the
  // caller's to handle.
  return table;
}

}  // namespace tessaro::tools
