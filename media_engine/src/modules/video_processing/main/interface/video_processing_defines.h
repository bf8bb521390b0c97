// Return codes and records shared by the video processing module and its users.
#pragma once

namespace TavroRTC {

enum VideoProcessingResult {
  VPM_OK = 0,
  VPM_FRAME_DROPPED = 1,  // PreprocessFrame: the decimator kept the frame back
  VPM_GENERAL_ERROR = -1,
  VPM_MEMORY = -2,
  VPM_PARAMETER_ERROR = -3,
  VPM_SCALE_ERROR = -4,
};

// Content measures of a picture that the encoder may use.
struct VideoContentMetrics {
  float motion_magnitude = 0.0f;
  float spatial_pred_err = 0.0f;
  float spatial_pred_err_h = 0.0f;
  float spatial_pred_err_v = 0.0f;
};

}  // namespace TavroRTC
