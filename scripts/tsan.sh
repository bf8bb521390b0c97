#!/usr/bin/env bash
# Builds the media engine's threaded test programs under ThreadSanitizer in a tree of their own
# (build-tsan/) and runs the cases whose purpose is a race. Any report fails the script.
#
#   bash scripts/tsan.sh
#
# Environment: TAVRO_TSAN_BUILD_DIR (default build-tsan), TAVRO_BUILD_JOBS (compile jobs and
# cases run at once, default nproc).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/install-deps.sh

BUILD_DIR=${TAVRO_TSAN_BUILD_DIR:-build-tsan}
JOBS=${TAVRO_BUILD_JOBS:-$(nproc)}

# The test programs that hold the cases below.
TARGETS=(
  tavro_system_wrappers_tests
  tavro_common_audio_tests
  tavro_aec_rdft_tests
  tavro_aec_tests
  tavro_ns_tests
  tavro_neteq_tests
  tavro_acm2_tests
  tavro_avcodec_tests
  tavro_video_coding_tests
  tavro_chat_engine_tests
  tavro_audio_device_tests
  tavro_audio_engine_tests
  tavro_video_engine_tests
  tavro_rtc_tests
  tavro_rtc_che_tests
  tavro_remote_bitrate_estimator_tests
  # The HTTP stand-ins: loop thread against the test's hooks and request log.
  tavro_policy_standin_tests
  # The media-server stand-in: its reader thread against its loop thread.
  tavro_vos_standin_tests
  # RTP send side.
  tavro_rtp_rtcp_tests
  # The base runtime's logger.
  tavro_base_tests
  # Audio processing components under a fake module.
  tavro_audio_processing_tests
  # The peer-to-peer path against the loopback ICE server's thread.
  tavro_rtc_p2p_tests
  # Render streams: render threads against the host's view calls.
  tavro_video_render_tests
  # Local picture sources: capturers, their capture thread and the push adapter.
  tavro_capture_source_tests
  # The talker's pictures encoded ahead on a thread of their own.
  tavro_media_sources_tests
  # The recorder's writer thread against the sinks on the engine's threads.
  corvane_app_tests
  corvane_media_engine_tests
)

# CTest names (Suite.Case, regular expressions: this tree registers one test per case) of the
# cases that run threads against each other.
CASES=(
  # The packer's codec observer swapped under the encoder's statistics forwards; the feedback
  # manager's send times written by the encoder thread while the test reads them.
  '^ViEPackerTest\.CodecObserverSwapsWhileStatisticsArrive$'
  '^LocalSendRoadTest\.StandardLiveSendFillsTheFeedbackSendTimes$'
  # The packer's protection state and its callback registration switched from two API threads.
  '^ViEPackerTest\.ProtectionSwitchedFromTwoThreadsEndsAsTheLastSwitch$'
  # The encoder thread telling the feedback manager of its frames (and the RTP sender reading its
  # level) while relayed feedback arrives on the receive entry and the period's statistics read it.
  '^LocalSendRoadTest\.StandardLiveSendTakesTheRelayedFeedback$'
  '^LocalSendRoadTest\.OwnFramingProtectsTheSentFramesFromTheFirstKeyFrame$'
  # Threads, locks, events and the trace writer the rest of the engine is built on.
  '^ThreadWrapper\.' '^CurrentThreadId\.' '^CriticalSectionWrapper\.' '^RWLockWrapper\.'
  '^AtomicInt32\.ConcurrentIncrementsAreNotLost$' '^EventWrapper\.SetWakesEveryWaiter$' '^EventWrapper\.AWaiterMayDestroyTheEventAsSoonAsItIsSet$'
  '^TraceFile\.FourThreadsLoseNoLineAndEveryRowIsWellFormed$'
  '^Trace\.QuickAcquireReleaseCyclesAreSafe$'
  '^TavroRtcSpl_Init\.InstallsTheGenericRoutinesOnceFromAnyThread$'
  '^AecRdft\.InitializingAgainChangesNothingEvenFromManyThreads$'
  # Echo canceller cores initialised on several threads set the process-wide routines once.
  '^AecCoreThreads\.CoresInitialisedOnManyThreadsShareOneSetOfRoutines$'
  # Noise suppressors initialised on several threads at once: the shared step pointers.
  '^NsxCore\.InitialisingOnManyThreadsSetsTheStepsOnce$'
  # Audio receive road: NetEq insert/playout/queries, the recording sink swapped during playout.
  '^NetEqThreads\.'
  '^AudioCodingModule\.SinkCanBeRemovedWhilePlayoutRuns$'
  # Refused packets counted under the receiver's lock and written after it, beside playout.
  '^AudioCodingModule\.RefusedPacketsAmidValidOnesWhilePlayoutRuns$'
  # Audio send road: Add10MsData and Process against bit rate, VAD, codec, transport and sink
  # changes from another thread (main lock and callback lock never nested).
  '^AcmSendThreads\.ConfigurationAndSinkSwapsWhileSending$'
  # Video receive road: decoder opens, jitter buffer and receiver waits, the shared extrapolator,
  # the decoder reset from the video engine's thread, the ready frames taken in batches while
  # packets arrive.
  '^AVDecoder\.TwoDecodersOpenedAtOnceOpenOneAfterTheOther$'
  '^VCMJitterBufferTest\.StopReleasesAWaitingDecoder$'
  '^VCMReceiverTest\.DestroyingTheReceiverReleasesAWaitingDecoder$'
  # The delay bounds set from the API's thread while the decoding thread selects frames.
  '^VCMReceiverTest\.DelayBoundsChangeWhileTheDecoderSelectsFrames$'
  '^VCMTiming\.SharedExtrapolatorTakesConcurrentUpdatesAndExtrapolations$'
  '^VideoReceiver\.ResetDecoderFromAnotherThreadWhileFramesFlow$'
  '^Roads/VideoReceiverDecodeLoop\.RecordsTheSameFramesWhateverTheBatch/'
  # The key-frame request bound of a lost frame, shared by the packet thread and the live decode
  # thread (a lock of its own; nothing is called or logged under it).
  '^VideoReceiver\.LossRequestsFromThePacketAndTheDecodeThread$'
  # Chat engine: parameters, playout buffers, observers and decode threads.
  '^ParameterCollectionTest\.StringReadsAreCopiesSafeAgainstConcurrentSets$'
  '^CAudioBufferEx\.PlayoutBufferDeletedWhileAnotherThreadReads$'
  '^ChatEngineExports\.AudioObserverReplacedWhileFramesFlow$'
  # The wrapper's speakers array refilled by the playout thread's users' report and the capture
  # thread's local report (speakers lock, never held while the RTC layer is called).
  '^AudioEngineWrapperTest\.SpeakersReportsFromPlayoutAndCaptureThreads$'
  # The audio clock's thread stepping while packets arrive and wake it (mixer lock, then the
  # clock's sleeper), and the wake kept by the transport.
  '^AudioDeviceExternal\.PlanBatchesStepsAndIdleSleepsUntilWoken$'
  # Terminated while both sides run, then initialised and started again.
  '^AudioDeviceExternal\.TerminatedWithoutAStopStartsOverAfterInit$'
  '^RealModulesTest\.ClockSleepsWithoutAudioUsersAndWakesWithTheFirstPacket$'
  # The clock's thread held up while packets wait for its steps, then catching up; its end of
  # the steps at playout stop handing what waits to the players (mixer lock, then the players).
  '^RealModulesTest\.AStalledClockGivesThePcmOfThePunctualRun$'
  '^RealModulesTest\.TheLastPacketsBeforeTheEndReachTheUsersFile$'
  # The recorder's writer: lanes posted to from several threads (the writer's lock, never held
  # while a write runs), a write stalled under a stream's audio lock while the engine's threads
  # hand in packets and frames (mixer lock, then the writer's lock; never a file write). Its
  # linger: hand-ins during the linger (no wake-up) against the pass and the waits that hurry it
  # (the writer's state, deadline and waiting bytes under the writer's lock).
  '^FileWriter\.'
  '^FileWriter\.HandInsDuringALingerRaceThePassAndTheWaits$'
  '^PeerStream\.AWriterTenSecondsBehindCutsTheUsersFileAndTheHostHearsIt$'
  '^MediaEngineAudio\.AStalledFileWriteHoldsUpNeitherThePacketsNorTheOtherUser$'
  # Audio send road: the capture thread's raw tap and encoder against the settings of the
  # controlling thread (capture raw lock, callback lock), and the conversation pump on the
  # playout thread against the near-end feed of the capture thread (writer and recording locks).
  '^RealSendRoadTest\.'
  '^ParticipantManagerTest\.ResetRetriesStubbornDecodeThreadAndStopsSinkOnce$'
  '^VideoDecodeModulesTest\.UserDecodeThreadStopsWhileItsFrameNeedsTheTable$'
  '^VideoDecodeModulesTest\.FecManagerSetWhileAFrameNeedsTheTable$'
  '^ParticipantManagerTest\.DeletedRecordsAreDestroyedWithTheTableReleased$'
  '^VideoDecodeModulesStopDecodeThread\.'
  '^VideoEngineTest\.StopWaitsForPictureInFlight$'
  # Capturers: producers against the capture thread (deliver lock, then capture lock, then the
  # provider lock), registrations and target changes from a third thread.
  '^CaptureSourceTest\.PushesRaceTicksTargetChangesAndRegistrations$'
  '^CaptureSourceTest\.PushSourceDeliversEachFrameOnceAndOnlyTheNewest$'
  # The capture observer registered while the module reports on its own lock (the module is
  # never called under the observer lock).
  '^ViECapturer\.ObserverGetsTheModulesRateAndPictureAlarms$'
  # Ending a user's video and rebuilding its module: threads stopped, modules ended and the
  # recording closed with the participant table released; a module ends on its taker's thread.
  '^ParticipantManagerTest\.ResetDestroysTheModuleItselfOnceOtherUsersAreDone$'
  '^VideoDecodeModulesTest\.RebuildStopsTheEarlierThreadWithTheTableReleasedAndWritesItsFrames$'
  # A decode thread asleep without deadline on its module's frame event is woken by packets on
  # the packet thread and released by a stop from the API thread; the process thread's wake
  # event is set by registrations from other threads.
  '^VideoDecodeModulesTest\.DecodeThreadSleepsUntilAFrameIsComplete$'
  '^ProcessThread\.SleepsUntilTheEarliestModuleIsDue$'
  '^VideoEngineTest\.ClosingAUsersRecordingLeavesTheTableFree$'
  # Lip sync: buffering delays passed on while the API thread configures the audio side again.
  '^ViESyncModuleTest\.BufferingDelaysWhileTheAudioSideIsConfiguredAgain$'
  # The host's view calls against engines built and destroyed and packets that make and drop
  # records: the view queue and the records' lists of bindings under the participant table lock.
  '^ParticipantManagerTest\.ViewCallsRaceEngineLifetimesAndPackets$'
  # RTC side of the bridge: the packet filter held by the thread inside it while the call ends,
  # and the call's server time read by the media threads' encryption.
  '^ChatEngineTest\.AThreadInsideThePacketFilterKeepsItWhileTheCallEnds$'
  '^CallContextTest\.ServerTimeSetWhileAMediaThreadEncryptsIsReadAsOnePair$'
  # The engine's media-engine facade asked for by several host threads at once: made once.
  '^RtcEngineTest\.QueryInterfaceHandsOutTheFacadeAndTheEngine$'
  # The engine's log callback switched by several host threads at once (its own lock).
  '^ChatEngineLib\.EngineLogCallbackSwitchedFromSeveralHostThreads$'
  # Stopping the engine's log service and swapping its callback (control lock) while the trace
  # writer logs from the host's callback (service lock).
  '^ChatEngineLib\.StopAndCallbackSwapDoNotBlockAWriterThatLogs$'
  # Remote bitrate estimation: packets on the receive thread against Process and the channel
  # group's estimate queries, all under the estimator's one lock.
  '^RemoteBitrateEstimatorThreads\.IncomingPacketAgainstProcessAndLatestEstimate$'
  # HTTP stand-in: requests written down on its loop thread while the test reads them and sets
  # the hooks (the request log's lock, the hooks' atomics).
  '^PolicyStandinTest\.'
  # Media-server stand-in: datagrams taken off the socket on "vos_rx" into the inbox (its own
  # lock, held for a push or a swap only) and handled on the loop thread while the test reads
  # the records and sets the hooks (the records' lock); stop() joins both without a lock.
  '^RelayImpairment\.'
  # RTP send side: frames on the encoder thread, the paced sender's callbacks, NACKs and the
  # feedback manager's messages against one RTP sender (video sender lock -> sender lock; the
  # pacer's lock released around its callbacks; messages under the manager's sender lock).
  '^RtpSenderThreads\.SendPaceNackAndFeedbackOnFourThreads$'
  # Audio processing components: setters on one thread while capture frames run under the
  # module's lock (stored values atomic, reconfiguration under the lock).
  '^ApmComponentThreads\.'
  # RTP/RTCP module: Process on the process thread against frames and RTCP input on two others
  # (the RTP sender's, RTCP sender's and receiver's own locks; receiver, then TMMBRHelp).
  '^RtpRtcpThreads\.ProcessAgainstSendOutgoingDataAndIncomingRtcp$'
  # RTP receiver: unchanged packets' fast path reading the last payload's specifics (receiver
  # lock) while another thread's payload type switches rewrite them.
  '^RtpReceiverThreads\.PayloadTypeSwitchesAgainstUnchangedPackets$'
  # ICE stand-in: datagrams answered on its thread (responder under its lock) while the test asks
  # it to send a change-address request; stop() joins the thread without the lock.
  '^P2PController\.TwoClientsConnectThroughTheLoopbackIceServer$'
  # Video send road: frames queued from a capture thread while "VideoEncodeThread" encodes,
  # rates and intra requests from a third, the thread restarted by new send codecs (queue lock
  # never held while encoding or joining; send lock -> the encoded-image callback's lock).
  '^VideoCodingModuleThreads\.CaptureEncodeControlsAndRestarts$'
  # Voice effects: echo, equaliser and pitch parameters set from the API thread while the
  # capture thread processes (each effect's own lock).
  '^VoiceEffectThreads\.'
  # Video render road: the host's view calls on its own thread (module lock) against render
  # threads polling the view size, streams added and removed (manager lock exclusive, the render
  # thread joined with neither the manager's nor the module's lock taken by it) and frames
  # delivered under the manager's shared lock.
  '^ViERenderManagerThreads\.HostViewCallsWhileStreamsAreAddedAndRemoved$'
  '^RenderModuleTest\.ViewSizeFromHostThreadIsReportedOnce$'
  '^RenderModuleTest\.DeliversOnRenderThreadAfterOneBlackFrameAndReports$'
  # A render stream reset from the API thread while its render thread delivers (stream lock,
  # then thread lock, then buffer lock).
  '^RenderModuleTest\.ResetFromAnotherThreadWhileFramesFlowStartsTheStreamAgain$'
  # Audio processing module: the operations without the module lock (stream delay, routing,
  # balance, flags, loudness meters, playout gain) against the capture and render pipelines
  # (atomics; each meter's own lock, taken inside the module lock, never around it).
  '^AudioProcessingModuleThreads\.'
  # Local send road: capture thread, encoder thread and the packer's data lock against the
  # API thread's codec changes and capture stop.
  '^LocalSendRoadTest\.SentPacketsCarryCodecVersionAndRotation$'
  # Video statistics: the per-user summary text read on "StreamingModuleThread", another thread
  # and the parameter helper's "che.video.user.params" while render reports change the figures
  # (participant table lock; codec settings atomic); the streaming worker stopped and started
  # again from the caller's thread.
  '^VideoEngineTest\.UserStatsTextWholeOnTheStreamingThreadAndAnother$'
  '^StreamingModuleTest\.WorkerRunsStopsAndStartsAgain$'
  # Render streams as frame callbacks: the capture thread (the capturer's provider lock) and a
  # decode thread (the engine's provider lock) deliver into streams that the API thread
  # deregisters from their provider before the render manager removes them.
  '^VideoRenderRoadTest\.LocalPreviewShowsTheCapturedPicturesUntilStopped$'
  '^VideoRenderRoadTest\.BoundUserIsRenderedAsFfmpegDecodesAfterOneBlackFrame$'
  # The talker's encode-ahead thread against the event loop taking its frames and the owner
  # destroying it mid-encode (one lock over the ready frames; joined without it).
  '^EncodeAhead\.'
  # The logger: lines without a file copy take no lock and run beside a thread that holds the
  # file copies' lock (the facility travels in each line's priority).
  '^Log\.SystemLogOnlyLinesTakeNoLock$'
)
regex=$(IFS='|'; echo "${CASES[*]}")

# Line tables are all a report's stacks need; the test programs' own code is not optimised (as in
# the tests' tree), the libraries under test are.
mkdir -p "$BUILD_DIR"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS_DEBUG="-O1 -gline-tables-only" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -gline-tables-only" \
  -DTAVRO_TEST_CODE_OPTIONS=-O0 \
  -DTAVRO_TSAN=ON -DTAVRO_SANITIZE=OFF -DTAVRO_BUILD_FUZZ=OFF \
  -DTAVRO_BUILD_TESTS=ON -DTAVRO_BUILD_BENCH=OFF -DTAVRO_TEST_BATCH_CASES=0 >"$BUILD_DIR/configure.log" ||
  { cat "$BUILD_DIR/configure.log"; exit 1; }
TIMEFORMAT='%0R %0U %0S'
{ time cmake --build "$BUILD_DIR" -j "$JOBS" --target "${TARGETS[@]}" 2>&3; } 3>&2 2>"$BUILD_DIR/build-time.txt"
read -r wall user system <"$BUILD_DIR/build-time.txt"
echo "tsan: built in $wall s, $(( (user + system + 30) / 60 )) CPU minutes ($user s user, $system s system)"

# exitcode=66 makes a report fail its case even when the test itself passed.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 exitcode=66 suppressions=$PWD/scripts/tsan.supp ${TSAN_OPTIONS:-}"

started=$(date +%s)
status=0
ctest --test-dir "$BUILD_DIR" -R "$regex" -j "$JOBS" --output-on-failure --timeout 900 \
  --no-tests=error || status=$?
echo "tsan: cases ran in $(( $(date +%s) - started )) s"
if [ "$status" -ne 0 ]; then
  echo "tsan: a case failed or ThreadSanitizer reported (see above)" >&2
  exit "$status"
fi
echo "tsan: no report"
