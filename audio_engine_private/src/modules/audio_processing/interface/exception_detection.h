// Echo-path trouble watch (delay jumps, large echo, spectral peaks) as the module's users see it.
#pragma once

struct EdCore;

namespace TavroRTC {

class ExceptionDetection {
 public:
  virtual int Enable(bool enable) = 0;
  virtual bool is_enabled() const = 0;
  // 8000 .. 96000; re-initialises the component.
  virtual int set_device_sample_rate_hz(int rate) = 0;
  virtual int device_sample_rate_hz() const = 0;
  virtual int enable_delay_logging(bool enable) = 0;
  virtual bool is_delay_logging_enabled() const = 0;
  // Switching on also turns delay logging on. Instances keep detecting after switching off,
  // until the next initialisation.
  virtual int enable_detection(bool enable) = 0;
  virtual bool is_detection_enabled() const = 0;
  // value 0 selects the alternative delay-jump rule; routing 3 runs the large-echo statistic.
  virtual int set_routing_info(int value, int routing) = 0;
  // Percent.
  virtual int large_echo_probability() = 0;
  virtual int GetDelayMetrics(int* median, int* std, float* fraction) = 0;
  virtual int enable_peak_detection(bool enable) = 0;
  virtual int peak_state() = 0;
  virtual bool GetPeakEvent(float* frequency_hz) = 0;
  virtual int add_history_value(bool value) = 0;
  virtual int peak_detected() = 0;
  virtual ::EdCore* ed_core() const = 0;

 protected:
  virtual ~ExceptionDetection() {}
};

}  // namespace TavroRTC
