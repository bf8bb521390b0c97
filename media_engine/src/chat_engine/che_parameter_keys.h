// The "che.*" keys of the media engine's parameter collection, in registration order, one
// X(member, key, kind, type, default) row per key. kind: Plain, Observer (external observer),
// Trigger (trigger with external observer) or Filter (external filter); type: Bool, Int, UInt,
// Double, String or Json; default: NONE for triggers (no value is stored), null for JSON keys
// (a value that holds no tree).
#pragma once

// 115 keys.
// In three parts, so that the collection can declare its own members between them.
#define CHE_AUDIO_KEYS(X) \
  CHE_AUDIO_KEYS_TO_SERVER_MODE(X) CHE_AUDIO_KEYS_CONFIG_SCENARIO(X) CHE_AUDIO_KEYS_REST(X)
// The first 58 rows; with the 2 and 55 rows of the next two parts they make the 115 keys, so a new
// row changes that count. Each member name is its key without "che." and with dots turned into
// underscores: che.audio.use.dualmic gives audio_use_dualmic. Keys that differ only in dots and
// underscores would clash, as che.audio.mute.me would with che.audio.mute_me. No comma or
// semicolon stands between rows, so X must supply any separator it needs. A // comment between
// rows would swallow the rows after it, because backslash-ended lines are joined before comments
// are removed.
#define CHE_AUDIO_KEYS_TO_SERVER_MODE(X) \
  X(audio_recap_start_play, "che.audio.recap.start_play", Trigger, Bool, NONE) \
  X(audio_stop_recording, "che.audio.stop_recording", Trigger, Bool, NONE) \
  X(audio_stop_nearend_recording, "che.audio.stop_nearend_recording", Trigger, Bool, NONE) \
  X(audio_stop_farend_recording, "che.audio.stop_farend_recording", Trigger, Bool, NONE) \
  X(audio_stop_debug_recording, "che.audio.stop_debug_recording", Trigger, Bool, NONE) \
  X(audio_stop_file_as_playout, "che.audio.stop_file_as_playout", Trigger, Bool, NONE) \
  X(audio_pause_file_as_playout, "che.audio.pause_file_as_playout", Trigger, Bool, NONE) \
  X(audio_set_file_as_playout_replace, "che.audio.set_file_as_playout_replace", \
    Trigger, Bool, NONE) \
  X(audio_stop_record_intro, "che.audio.stop_record_intro", Trigger, Bool, NONE) \
  X(audio_stop_playout_intro, "che.audio.stop_playout_intro", Trigger, Bool, NONE) \
  X(audio_test_stop_playback_device, "che.audio.test.stop_playback_device", Trigger, Bool, NONE) \
  X(audio_test_stop_recording_device, "che.audio.test.stop_recording_device", Trigger, Bool, NONE) \
  X(audio_mute_me, "che.audio.mute_me", Observer, Bool, false) \
  X(audio_use_dualmic, "che.audio.use.dualmic", Plain, Bool, false) \
  X(audio_voice_over_mode, "che.audio.voice_over_mode", Observer, Bool, false) \
  X(audio_bwe_status, "che.audio.bwe_status", Observer, Bool, false) \
  X(audio_transient_status, "che.audio.transient_status", Observer, Bool, false) \
  X(audio_intelligibility_status, "che.audio.intelligibility_status", Observer, Bool, false) \
  X(audio_listening_enhancement, "che.audio.listening_enhancement", Trigger, Bool, NONE) \
  X(audio_windows_audio_platform, "che.audio.windows.audio.platform", Plain, Int, 0) \
  X(audio_keep_audiosession, "che.audio.keep.audiosession", Observer, Bool, false) \
  X(audio_use_remoteio, "che.audio.use.remoteio", Plain, Bool, false) \
  X(audio_use_vpio, "che.audio.use.vpio", Plain, Bool, false) \
  X(audio_mixable_option, "che.audio.mixable.option", Plain, Bool, false) \
  X(audio_nonmixable_option, "che.audio.nonmixable.option", Plain, Bool, false) \
  X(audio_loopback_recording, "che.audio.loopback.recording", Observer, Bool, false) \
  X(audio_mute_speakerphone, "che.audio.mute.speakerphone", Plain, Bool, false) \
  X(audio_mute_output, "che.audio.mute_output", Observer, Bool, false) \
  X(audio_postpone_setmode, "che.audio.postpone.setmode", Observer, Bool, false) \
  X(audio_do_setmode, "che.audio.do.setmode", Trigger, Bool, NONE) \
  X(audio_stream_music, "che.audio.stream_music", Plain, Bool, false) \
  X(audio_stream_type, "che.audio.stream_type", Plain, Int, -1) \
  X(audio_stereo_codec, "che.audio.stereo.codec", Plain, Bool, false) \
  X(audio_fullband_codec, "che.audio.fullband.codec", Plain, Bool, false) \
  X(audio_external_device, "che.audio.external_device", Observer, Bool, false) \
  X(audio_external_capture, "che.audio.external_capture", Observer, Bool, false) \
  X(audio_external_render, "che.audio.external_render", Observer, Bool, false) \
  X(audio_external_capture_push, "che.audio.external_capture.push", Plain, Bool, false) \
  X(audio_use_raw_stream, "che.audio.use_raw_stream", Observer, Bool, false) \
  X(audio_enable_howling_control, "che.audio.enable.howling_control", Plain, Bool, true) \
  X(audio_enable_livehc, "che.audio.enable.livehc", Plain, Bool, false) \
  X(audio_external_to_apm, "che.audio.external.to.apm", Plain, Bool, false) \
  X(audio_override_apm, "che.audio.override_apm", Plain, Bool, false) \
  X(audio_disable_builtin_apm, "che.audio.disable.builtin.apm", Plain, Bool, false) \
  X(audio_headset_monitoring, "che.audio.headset.monitoring", Observer, Bool, false) \
  X(audio_headset_monitoring_parameter, "che.audio.headset.monitoring.parameter", \
    Observer, Int, 100) \
  X(audio_enable_aec, "che.audio.enable.aec", Observer, Bool, true) \
  X(audio_enable_ns, "che.audio.enable.ns", Observer, Bool, true) \
  X(audio_agc_gain, "che.audio.agc_gain", Observer, Int, 9) \
  X(audio_aec_delay_offset, "che.audio.aec_delay_offset", Observer, Int, 0) \
  X(audio_headset_quality_mode, "che.audio.headset_quality_mode", Plain, Bool, false) \
  X(audio_quality_streaming, "che.audio.quality.streaming", Plain, Bool, true) \
  X(audio_bypass_apm, "che.audio.bypass.apm", Plain, Bool, false) \
  X(audio_restart, "che.audio.restart", Trigger, Bool, NONE) \
  X(disable_audio, "che.disable.audio", Observer, Bool, false) \
  X(pause_audio, "che.pause.audio", Observer, Bool, false) \
  X(audio_alternative_mode, "che.audio.alternative.mode", Observer, Bool, false) \
  X(audio_server_mode, "che.audio.server_mode", Observer, Bool, false)
// Two Observer Int rows that start at -1, in a part of their own so that other declarations can go
// directly before and after them; CHE_AUDIO_KEYS still yields them between audio_server_mode and
// audio_output_routing. Code that expands the three parts one by one has to keep that sequence, or
// its order departs from the registration order. Where X declares class members, C++ constructs
// them in declaration order and destroys them in reverse, so moving a row moves its construction
// too. The last row of a part ends without a backslash; with one, the next #define would be joined
// to this macro.
#define CHE_AUDIO_KEYS_CONFIG_SCENARIO(X) \
  X(audio_config, "che.audio.config", Observer, Int, -1) \
  X(audio_scenario, "che.audio.scenario", Observer, Int, -1)
// The remaining 55 rows. NONE and null are not interchangeable: a Trigger takes NONE even when its
// type is Json, as audio_start_recording does, while the Observer Json rows, such as
// audio_volume_indication and audio_profile, hold a value and start from null. Neither word is a
// C++ keyword, so X has to deal with them by kind and type before they reach compiled code.
// Turning a Trigger into an Observer also means replacing NONE with a default of the row's type.
// The Observer Int rows here start at -1 except audio_codec_bitrate, at 128000; the one Filter row
// starts at 48000.
#define CHE_AUDIO_KEYS_REST(X) \
  X(audio_output_routing, "che.audio.output.routing", Observer, Int, -1) \
  X(audio_input_volume, "che.audio.input.volume", Observer, Int, -1) \
  X(audio_output_volume, "che.audio.output.volume", Observer, Int, -1) \
  X(audio_input_mute, "che.audio.input.mute", Observer, Bool, false) \
  X(audio_output_mute, "che.audio.output.mute", Observer, Bool, false) \
  X(audio_microphone_sensitivity, "che.audio.microphone.sensitivity", Observer, Int, -1) \
  X(audio_record_signal_volume, "che.audio.record.signal.volume", Observer, Int, -1) \
  X(audio_playout_signal_volume, "che.audio.playout.signal.volume", Observer, Int, -1) \
  X(audio_playout_uid_volume, "che.audio.playout.uid.volume", Trigger, Json, NONE) \
  X(audio_recap_interval, "che.audio.recap.interval", Observer, Int, -1) \
  X(audio_test_start_recording_device, "che.audio.test.start_recording_device", \
    Trigger, Int, NONE) \
  X(audio_frame_number, "che.audio.frame.number", Observer, Int, -1) \
  X(audio_interleave_number, "che.audio.interleave.number", Observer, Int, -1) \
  X(audio_codec_bitrate, "che.audio.codec.bitrate", Observer, Int, 128000) \
  X(audio_set_preferred_audio_device_frequency, "che.audio.set_preferred_audio_device_frequency", \
    Filter, Int, 48000) \
  X(audio_set_file_as_playout_volume, "che.audio.set_file_as_playout_volume", Observer, Int, -1) \
  X(audio_set_capture_raw_audio_interval, "che.audio.set_capture_raw_audio_interval", \
    Observer, Int, -1) \
  X(audio_set_render_raw_audio_interval, "che.audio.set_render_raw_audio_interval", \
    Observer, Int, -1) \
  X(audio_codec_name, "che.audio.codec.name", Observer, String, "PESK") \
  X(audio_start_recording, "che.audio.start_recording", Trigger, Json, NONE) \
  X(audio_prefer_hardware_codec, "che.audio.prefer.hardware.codec", Plain, Bool, false) \
  X(audio_hard_limiter_mixing, "che.audio.hard.limiter.mixing", Plain, Bool, true) \
  X(audio_default_speaker_set, "che.audio.default.speaker.set", Plain, Bool, false) \
  X(audio_start_nearend_recording, "che.audio.start_nearend_recording", Trigger, String, NONE) \
  X(audio_start_farend_recording, "che.audio.start_farend_recording", Trigger, String, NONE) \
  X(audio_test_start_playback_device, "che.audio.test.start_playback_device", \
    Trigger, String, NONE) \
  X(audio_set_playback_device, "che.audio.set_playback_device", Observer, String, "") \
  X(audio_set_recording_device, "che.audio.set_recording_device", Observer, String, "") \
  X(audio_start_debug_recording, "che.audio.start_debug_recording", Trigger, String, NONE) \
  X(audio_start_record_intro, "che.audio.start_record_intro", Trigger, String, NONE) \
  X(audio_start_playout_intro, "che.audio.start_playout_intro", Trigger, String, NONE) \
  X(audio_specify_codec, "che.audio.specify.codec", Trigger, String, NONE) \
  X(audio_mixing_file_position, "che.audio.mixing.file.position", Trigger, Int, NONE) \
  X(audio_switch_recording_mic, "che.audio.switch.recording.mic", Trigger, Bool, NONE) \
  X(audio_game_stop_all_effects, "che.audio.game_stop_all_effects", Trigger, Bool, NONE) \
  X(audio_game_pause_all_effects, "che.audio.game_pause_all_effects", Trigger, Bool, NONE) \
  X(audio_game_resume_all_effects, "che.audio.game_resume_all_effects", Trigger, Bool, NONE) \
  X(audio_game_stop_effect, "che.audio.game_stop_effect", Trigger, Int, NONE) \
  X(audio_game_unload_effect, "che.audio.game_unload_effect", Trigger, Int, NONE) \
  X(audio_game_pause_effect, "che.audio.game_pause_effect", Trigger, Int, NONE) \
  X(audio_game_resume_effect, "che.audio.game_resume_effect", Trigger, Int, NONE) \
  X(audio_game_set_effects_volume, "che.audio.game_set_effects_volume", Trigger, Double, NONE) \
  X(audio_game_adjust_effect_volume, "che.audio.game_adjust_effect_volume", Trigger, Json, NONE) \
  X(audio_game_play_effect, "che.audio.game_play_effect", Trigger, Json, NONE) \
  X(audio_game_preload_effect, "che.audio.game_preload_effect", Trigger, Json, NONE) \
  X(audio_game_place_sound_position, "che.audio.game_place_sound_position", Trigger, Json, NONE) \
  X(audio_game_local_pitch_shift, "che.audio.game_local_pitch_shift", Trigger, Int, NONE) \
  X(audio_volume_indication, "che.audio.volume_indication", Observer, Json, null) \
  X(audio_start_file_as_playout, "che.audio.start_file_as_playout", Trigger, Json, NONE) \
  X(audio_start_file_as_record, "che.audio.start_file_as_record", Trigger, Json, NONE) \
  X(audio_set_capture_raw_audio_format, "che.audio.set_capture_raw_audio_format", \
    Trigger, Json, NONE) \
  X(audio_set_render_raw_audio_format, "che.audio.set_render_raw_audio_format", \
    Trigger, Json, NONE) \
  X(audio_set_mixed_raw_audio_format, "che.audio.set_mixed_raw_audio_format", Trigger, Json, NONE) \
  X(audio_codec_hq, "che.audio.codec.hq", Observer, Json, null) \
  X(audio_profile, "che.audio.profile", Observer, Json, null)

// 63 keys.
#define CHE_VIDEO_KEYS(X) \
  X(video_local_capture, "che.video.local.capture", Observer, Bool, true) \
  X(video_local_render, "che.video.local.render", Observer, Bool, true) \
  X(video_local_send, "che.video.local.send", Observer, Bool, true) \
  X(video_stop_screen_capture, "che.video.stop_screen_capture", Trigger, Bool, NONE) \
  X(video_peer_stop_all_renders, "che.video.peer.stop_all_renders", Trigger, Bool, NONE) \
  X(video_stopVideoFile, "che.video.stopVideoFile", Trigger, Bool, NONE) \
  X(video_enableLocalViewMirror, "che.video.enableLocalViewMirror", Plain, Bool, true) \
  X(video_localViewMirrorSetting, "che.video.localViewMirrorSetting", Plain, String, "default") \
  X(video_enableRemoteViewMirror, "che.video.enableRemoteViewMirror", Plain, Bool, false) \
  X(video_enableLowBitRateStream, "che.video.enableLowBitRateStream", Observer, Int, -1) \
  X(video_enableAutoVideoResize, "che.video.enableAutoVideoResize", Plain, Bool, true) \
  X(video_server_mode, "che.video.server_mode", Observer, Bool, false) \
  X(video_web_h264_interop_enable, "che.video.web_h264_interop_enable", Observer, Bool, false) \
  X(video_enable_external_texture_input, "che.video.enable_external_texture_input", \
    Plain, Bool, false) \
  X(video_avsync, "che.video.avsync", Trigger, Bool, NONE) \
  X(video_local_camera_index, "che.video.local.camera_index", Observer, Int, 1) \
  X(video_renderer_type, "che.video.renderer.type", Observer, Int, -1) \
  X(video_start_screen_capture, "che.video.start_screen_capture", Trigger, Json, NONE) \
  X(video_update_screen_capture_region, "che.video.update_screen_capture_region", \
    Trigger, Json, NONE) \
  X(video_local_max_bitrate, "che.video.local.max_bitrate", Observer, Int, 0) \
  X(video_local_adjust_frame_rate, "che.video.local.adjust.frame_rate", Trigger, Int, NONE) \
  X(video_capture_rotate, "che.video.capture.rotate", Observer, Int, 0) \
  X(video_peer_stop_render, "che.video.peer.stop_render", Trigger, UInt, NONE) \
  X(video_window_share_window_id, "che.video.window_share.window_id", Trigger, Int, NONE) \
  X(video_LogcatVideoQoS, "che.video.LogcatVideoQoS", Observer, Int, -1) \
  X(video_set_send_fec_level, "che.video.set_send_fec_level", Trigger, UInt, NONE) \
  X(video_layout_type, "che.video.layout.type", Trigger, Int, NONE) \
  X(video_live_default_min_delay, "che.video.live.default_min_delay", Filter, Int, 200) \
  X(video_set_screen_capture_window, "che.video.set_screen_capture_window", Trigger, Int, NONE) \
  X(video_start_video_file, "che.video.start_video_file", Trigger, String, NONE) \
  X(video_local_camera_id, "che.video.local.camera_id", Observer, String, "") \
  X(video_switch_view_by_uid, "che.video.switch_view_by_uid", Trigger, Json, NONE) \
  X(video_local_resolution, "che.video.local.resolution", Observer, Json, null) \
  X(video_local_bitrate, "che.video.local.bitrate", Observer, Json, null) \
  X(video_peer_receive, "che.video.peer.receive", Trigger, Json, NONE) \
  X(video_render_mode, "che.video.render_mode", Observer, Json, null) \
  X(video_view_orientation, "che.video.view_orientation", Observer, Json, null) \
  X(video_fec_mode, "che.video.fec.mode", Observer, Json, null) \
  X(video_setstream, "che.video.setstream", Trigger, Json, NONE) \
  X(video_codec_sei, "che.video.codec.sei", Observer, Json, null) \
  X(video_keepLastFrame, "che.video.keepLastFrame", Plain, Bool, true) \
  X(video_standardVP8, "che.video.standardVP8", Plain, Bool, false) \
  X(video_recording, "che.video.recording", Plain, Bool, false) \
  X(video_videoCodecIndex, "che.video.videoCodecIndex", Plain, Int, 1) \
  X(video_videoCaptureType, "che.video.videoCaptureType", Plain, Int, 0) \
  X(video_keep_prerotation, "che.video.keep_prerotation", Plain, Bool, true) \
  X(video_maxVideoFrameRate, "che.video.maxVideoFrameRate", Plain, Int, 15) \
  X(video_maxBitRateSupported, "che.video.maxBitRateSupported", Plain, Int, -1) \
  X(video_customRotation, "che.video.customRotation", Plain, Bool, false) \
  X(video_video_content, "che.video.video_content", Plain, Int, 0) \
  X(video_h264Profile, "che.video.h264Profile", Plain, Int, 100) \
  X(hardware_encoding, "che.hardware_encoding", Plain, Int, -1) \
  X(hardware_decoding, "che.hardware_decoding", Plain, Int, -1) \
  X(video_prefer_frame_rate, "che.video.prefer_frame_rate", Plain, Bool, false) \
  X(video_lowBitRateStreamParameter, "che.video.lowBitRateStreamParameter", Observer, Json, null) \
  X(video_moreFecSchemeEnable, "che.video.moreFecSchemeEnable", Observer, Bool, false) \
  X(video_keyFrameInterval, "che.video.keyFrameInterval", Observer, Int, 2) \
  X(video_startVideoBitRate, "che.video.startVideoBitRate", Plain, Int, -1) \
  X(video_rcMethod, "che.video.rcMethod", Plain, Int, 0) \
  X(video_camera_zoom, "che.video.camera.zoom", Trigger, Double, NONE) \
  X(video_camera_focus, "che.video.camera.focus", Trigger, Json, NONE) \
  X(video_camera_face_detection, "che.video.camera.face_detection", Trigger, Bool, NONE) \
  X(video_camera_flash, "che.video.camera.flash", Trigger, Bool, NONE)

// 7 keys. che.audio.per_user_only: the host uses only each user's own audio (per-user files
// or frames): no mix, no speaker report, no send; playout then skips what only they need.
#define CHE_MODE_KEYS(X) CHE_MODE_KEYS_SMOOTH(X) CHE_MODE_KEYS_REST(X)
// A single row, split off so that other declarations can go between it and the remaining mode
// keys; CHE_MODE_KEYS yields it first, and 1 + 6 makes the 7 keys. Code that expands the two parts
// separately must name both, since nothing in this header reports a part that was left out. The
// row sits on the #define line itself, so adding a second one needs a backslash at the end of this
// line. Member and key share the same capitals, and both are case-sensitive.
#define CHE_MODE_KEYS_SMOOTH(X) X(extSmoothMode, "che.extSmoothMode", Plain, Bool, false)
// Six rows: five are Plain Bool with false as default, and engine_mode is a Trigger with a Json
// argument. As a Trigger stores no value, an X that declares or reads a stored value has to treat
// engine_mode apart from its neighbours. Kind, type and default reach X as bare tokens, so a macro
// called Bool, Int or NONE that is defined where the list is expanded replaces them unless X
// pastes or stringizes them; Xlib.h, for one, defines Bool. audio_per_user_only carries the audio_
// prefix, so its name must also stay distinct from the audio lists' members wherever they share a
// class.
#define CHE_MODE_KEYS_REST(X) \
  X(audienceMode, "che.audienceMode", Plain, Bool, false) \
  X(audio_live_for_comm, "che.audio.live_for_comm", Plain, Bool, false) \
  X(enable_unified_comm, "che.enable.unified.comm", Plain, Bool, false) \
  X(android_simulator, "che.android_simulator", Plain, Bool, false) \
  X(engine_mode, "che.engine_mode", Trigger, Json, NONE) \
  X(audio_per_user_only, "che.audio.per_user_only", Plain, Bool, false)

// 20 keys.
#define CHE_AUDIO_DEVICE_KEYS(X) \
  X(audio_enable_builtin_aec, "che.audio.enable.builtin.aec", Observer, Bool, false) \
  X(audio_AESforSpeaker, "che.audio.AESforSpeaker", Plain, Bool, false) \
  X(audio_bssOn, "che.audio.bssOn", Observer, Bool, false) \
  X(audio_agcOn, "che.audio.agcOn", Observer, Bool, true) \
  X(audio_audioSampleRate, "che.audio.audioSampleRate", Observer, Int, 16000) \
  X(audio_javaOutMiniBufferMs, "che.audio.javaOutMiniBufferMs", Plain, Int, 0) \
  X(audio_javaInMiniBufferMs, "che.audio.javaInMiniBufferMs", Plain, Int, 0) \
  X(audio_audioMode, "che.audio.audioMode", Plain, Int, 3) \
  X(audio_recordingDevice, "che.audio.recordingDevice", Plain, Int, -2) \
  X(audio_hardwareAAC, "che.audio.hardwareAAC", Plain, Bool, true) \
  X(audio_hardwareMp3, "che.audio.hardwareMp3", Plain, Bool, true) \
  X(audio_targetAngle, "che.audio.targetAngle", Plain, Double, 90.0) \
  X(audio_micSpacing, "che.audio.micSpacing", Plain, Double, 13.0) \
  X(audio_playoutBufferLength, "che.audio.playoutBufferLength", Plain, Int, 0) \
  X(audio_hwAPM, "che.audio.hwAPM", Plain, Bool, false) \
  X(audio_useOpensl, "che.audio.useOpensl", Plain, Bool, false) \
  X(audio_magicId, "che.audio.magicId", Plain, Int, 0) \
  X(audio_faultHwEncoder, "che.audio.faultHwEncoder", Plain, Bool, false) \
  X(audio_cpuPower, "che.audio.cpuPower", Plain, Int, 0) \
  X(video_captureFormatNV21, "che.video.captureFormatNV21", Plain, Bool, false)
