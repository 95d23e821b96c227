// The boosting library's C functions, resolved from the shared library at
// first use. The library costs start-up time that only a forest build needs,
// so no program links it: the first call of xgb() opens it with dlopen and
// fills this table, once per process.
#pragma once
#include <xgboost/c_api.h>

namespace tessaro::tools {

struct XgbApi {
  decltype(&::XGBGetLastError) XGBGetLastError;
  decltype(&::XGBRegisterLogCallback) XGBRegisterLogCallback;
  decltype(&::XGBSetGlobalConfig) XGBSetGlobalConfig;
  decltype(&::XGDMatrixCreateFromMat) XGDMatrixCreateFromMat;
  decltype(&::XGDMatrixSetFloatInfo) XGDMatrixSetFloatInfo;
  decltype(&::XGDMatrixFree) XGDMatrixFree;
  decltype(&::XGBoosterCreate) XGBoosterCreate;
  decltype(&::XGBoosterFree) XGBoosterFree;
  decltype(&::XGBoosterSetParam) XGBoosterSetParam;
  decltype(&::XGBoosterUpdateOneIter) XGBoosterUpdateOneIter;
  decltype(&::XGBoosterEvalOneIter) XGBoosterEvalOneIter;
  decltype(&::XGBoosterPredictFromDMatrix) XGBoosterPredictFromDMatrix;
  decltype(&::XGBoosterDumpModelEx) XGBoosterDumpModelEx;
  decltype(&::XGBoosterFeatureScore) XGBoosterFeatureScore;
};

// The loaded table. Throws std::runtime_error naming the library when it
// cannot be opened or lacks a function. On loading, the library's own log
// lines are routed to standard error (a tool's capture) instead of the
// console.
const XgbApi& xgb();

}  // namespace tessaro::tools
