/*
 * orvasdk: client library for networked public-address and voice-alarm
 * installations (zone control stations, paging stations, network AUX
 * interfaces).
 *
 * Conventions shared by every function below:
 *  - Every export returns an int: 0 for success, -1 for a bad argument or a
 *    library that could not start; further negative codes are listed per
 *    function.
 *  - Every export except Orva_Initialize, Orva_GetRunningTasks,
 *    Orva_SetTrainStatus, Orva_SleepStart and Orva_SleepEnd starts the
 *    library on first use, so a host may call any function first. Start the
 *    library (explicitly or by a first call) from one thread before using it
 *    from several.
 *  - Callbacks are called on library threads, never on the thread that
 *    registered them. Pointer arguments of a callback are valid only during
 *    the call. A callback must not block: it delays every later event of its
 *    thread. A null callback drops its events.
 *  - Answers and reports that name a registered device as their sender are
 *    accepted only when the datagram comes from that device's registered
 *    address; anything else is dropped.
 *  - The library never throws and never calls abort() on outside input.
 *
 * Network: the library listens on UDP ports 29001 (answers and reports),
 * 28001 (requests to the devices it plays) and 29002 (intercom audio), sends
 * requests to port 28001 of every registered device, and sends and joins
 * multicast audio groups on port 28100.
 */
#ifndef ORVASDK_H
#define ORVASDK_H

#include <stdint.h>

#if defined(__GNUC__)
#define ORVA_EXPORT __attribute__((visibility("default")))
#else
#define ORVA_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------
 * Callback types.
 *
 * Each is called on the library thread named in its description, with
 * arrays and buffers that the library owns and that are valid only during
 * the call. None may block.
 * ------------------------------------------------------------------------ */

/**
 * Station status of a zone control station.
 * Thread: the station event thread (every change within about 500 ms, every
 * station again every 5 s).
 * @param deviceId   the station's id (1 to 999)
 * @param state      0 offline, 1 to 3 online, 4 online and idle-class state
 * @param fault      the station's fault byte
 * @param amplifiers 8 amplifier states, valid during the call
 * @param value5     status byte 58
 * @param value6     status byte 59
 */
typedef void (*PZODSTATUS)(int deviceId, int state, int fault, int* amplifiers, int value5,
                           int value6);

/**
 * Status of a paging station, every 5 s whether or not it changed.
 * `state`: 0 offline (no answer yet, or none for more than 60 s), 1 online,
 * 2 as the station reports it. `talkState`: the station's call state plus
 * one (1 ringing, 2 in a call, 3 idle). The other three values are the
 * station's own, passed on unchanged.
 * Thread: the station event thread, in the 5 s full report; must not block.
 */
typedef void (*PVUMASTATUS)(int deviceId, int state, int talkState, int statusWord1,
                            int statusByte, int statusWord2);

/**
 * Zone states and sources of a zone control station.
 * Thread: the station event thread. Both arrays hold 8 entries, valid during
 * the call. Bit 0x40 of a zone state marks a flagged zone.
 */
typedef void (*PZONESTATUS)(int deviceId, int* zoneStates, unsigned int* zoneSources);

/**
 * Volume reading of a zone control station: volumes 0 to 19, -1 for a
 * channel the station does not have. A type-0 station gives 8 entries (5 to
 * 8 always -1), a type-1 station 10; `volumes` is valid during the call.
 * Thread: the volume event thread (50 ms period); must not block.
 */
typedef void (*PZODVOLUME)(int deviceId, int* volumes);

/**
 * Status change of a broadcast task: 1 queued, 2 broadcasting, 0 none or
 * stopped, -1 no channel or too many tasks, -2 multicast join failed, -3 no
 * station confirmed.
 * Thread: the task's own thread, or the host thread of Orva_StopTask.
 */
typedef void (*PTASKSTATUS)(int taskId, int status);

/**
 * Decoded audio of a monitored zone: `length` bytes of 16-bit PCM (4096 for
 * a 1024-byte ADPCM packet), valid during the call.
 * Thread: the zone's receiving thread; zones call back on threads of their
 * own, possibly at once. A slow callback delays that zone only.
 */
typedef void (*PMONITORZONE)(int deviceId, int zone, unsigned char* audio, int length);

/**
 * Message of a virtual zone control station about a broadcast it receives:
 * 1 when a controller's task (`sourceId`, the controller's id) starts on
 * station `zodId`, 2 when its reception ends (exit packet, close request, a
 * newer task on the station, or 5 s without a datagram).
 * Thread: the station's short answer thread (1) or its reception thread
 * (2); several stations or tasks call from several threads at once.
 */
typedef void (*PTRAINMESSAGE)(int sourceId, int zodId, int message);

/**
 * Decoded broadcast audio received by a virtual zone control station:
 * `length` bytes of 16-bit PCM (4096 for a 2048-sample packet), one call
 * per packet, between messages 1 and 2 of PTRAINMESSAGE.
 * Thread: the task's reception thread; `audio` lives only during the call.
 */
typedef void (*PTRAINAUDIO)(int sourceId, int taskId, unsigned char* audio, int length);

/**
 * Decoded push-to-talk audio of a paging station: `length` bytes of 16-bit
 * PCM, valid during the call; `source` is always 3.
 * Thread: the station's push-to-talk receiving thread; stations call back on
 * threads of their own. Must not block.
 */
typedef void (*PVUMAPTTAUDIO)(int stationId, int source, unsigned char* audio, int length);

/**
 * Intercom call message between a paging station and one of the host's
 * intercom terminals: 1 the station invites the terminal (it rings), 2 the
 * station hung up, 3 the station accepted the terminal's invitation.
 * Thread: the transport's receiving thread; must not block.
 */
typedef void (*PINTERCOMMESSAGE)(int stationId, int intercomId, int message);

/**
 * Decoded call audio from the paging station `stationId`: `length` bytes of
 * 16-bit PCM.
 * Thread: the intercom audio delivery thread.
 */
typedef void (*PINTERCOMAUDIO)(int stationId, unsigned char* audio, int length);

/**
 * The host's pacing record for Orva_SleepStart / Orva_SleepEnd: 40 bytes,
 * zeroed by the host before first use.
 */
typedef struct ORVA_SLEEP_RECORD {
  int64_t startSeconds;      /* bytes 0 to 7, written by Orva_SleepStart */
  int64_t startMicroseconds; /* bytes 8 to 15, written by Orva_SleepStart */
  unsigned char reserved[20];/* bytes 16 to 35, not used by the library */
  int32_t carriedError;      /* bytes 36 to 39, milliseconds, Orva_SleepEnd */
} ORVA_SLEEP_RECORD;

/* ------------------------------------------------------------------------
 * Lifecycle and settings.
 * ------------------------------------------------------------------------ */

/**
 * Starts the library: worker threads, listening ports, log writer.
 *
 * **Returns**
 *  - 0 when the library was started
 *  - -1 when it has already been started (or stopped) in this process
 *
 * **Threads**: returns after about 50 ms. The library cannot be started
 * again after Orva_Deinitialize.
 */
ORVA_EXPORT int Orva_Initialize(void);

/**
 * Stops every worker thread and closes the listening ports.
 *
 * **Returns**
 *  - 0 always once the library had started
 *  - -1 when the library could not be started by this call's lazy start
 *
 * **Threads**: blocks until the worker threads have ended, at most about 5 s
 * (within about 100 ms when every worker ends promptly).
 */
ORVA_EXPORT int Orva_Deinitialize(void);

/**
 * Sets the library's own node id, the source id of every request it sends.
 *
 * **Parameters**: `id`, 9500 to 9999 (default 9500).
 *
 * **Returns**
 *  - 0 when the id was stored
 *  - -1 when the id is out of range (nothing changes) or the library cannot
 *    start
 */
ORVA_EXPORT int Orva_SetNodeID(int id);

/**
 * Sets the format of the PCM the host pushes into stream tasks.
 *
 * **Parameters**: `format`, 0 for 16-bit PCM at 44.1 kHz, 1 for 16-bit PCM
 * at 22.05 kHz (converted to 44.1 kHz by the library).
 *
 * **Returns**
 *  - 0 when the format was stored
 *  - -1 for any other value (nothing changes) or a library that cannot start
 */
ORVA_EXPORT int Orva_SetAudioStreamFormat(int format);

/**
 * Sets the first multicast group of the 200 broadcast channels; channel i
 * uses this address plus i. Spaces around the text are stripped.
 *
 * **Returns**
 *  - 0 when the address was stored
 *  - -1 for a null pointer, a text that is not four decimal octets 0 to 255
 *    (no leading zeros), a first octet outside 224 to 239, or a library
 *    that cannot start
 */
ORVA_EXPORT int Orva_SetFirstMulticastIP(const char* ip);

/**
 * Sets the IPv4 address of the local interface used to send and join
 * multicast groups (empty: the system's choice).
 *
 * **Returns**
 *  - 0 when the address was stored
 *  - -1 for a null pointer, a text that is not four decimal octets 0 to 255
 *    (no spaces, no leading zeros), a first octet of 0, 127 or 224 to 239,
 *    or a library that cannot start
 */
ORVA_EXPORT int Orva_SetNIC(const char* ip);

/**
 * Marks the start of a pacing period: stores the wall clock in `record`.
 * A null record is ignored.
 *
 * **Threads**: any; does not block.
 */
ORVA_EXPORT void Orva_SleepStart(ORVA_SLEEP_RECORD* record);

/**
 * Ends a pacing period: sleeps what is left of `periodMs` after the last
 * Orva_SleepStart, correcting by the error carried from earlier periods
 * (clamped to -5 to 5 ms).
 *
 * **Returns**
 *  - the milliseconds elapsed since the matching Orva_SleepStart
 *  - -1 for a null record
 *
 * **Threads**: any; blocks for up to `periodMs` + 5 ms.
 */
ORVA_EXPORT int Orva_SleepEnd(unsigned int periodMs, ORVA_SLEEP_RECORD* record);

/**
 * Switches the callback log (one file per callback type under orvalog/) on
 * or off.
 *
 * **Returns**
 *  - 0 when the setting was stored
 *  - -1 for a value other than 0 or 1, or a library that cannot start
 */
ORVA_EXPORT int Orva_EnableCallbackLog(int enable);

/* ------------------------------------------------------------------------
 * Callbacks.
 * ------------------------------------------------------------------------ */

/**
 * Registers the device callbacks. Every argument is stored, null included;
 * null unregisters.
 *
 * **Returns**
 *  - 0 always
 *  - -1 when the library cannot start
 */
ORVA_EXPORT int Orva_SetDeviceCallback(PZODSTATUS zodStatus, PZONESTATUS zoneStatus,
                                       PZODVOLUME zodVolume, PTASKSTATUS taskStatus,
                                       PMONITORZONE monitorZone, PVUMASTATUS vumaStatus,
                                       PVUMAPTTAUDIO vumaPttAudio);

/**
 * Registers the virtual-station (train) callbacks; null unregisters.
 *
 * **Returns**
 *  - 0 always
 *  - -1 when the library cannot start
 */
ORVA_EXPORT int Orva_SetTrainCallback(PTRAINMESSAGE trainMessage, PTRAINAUDIO trainAudio);

/**
 * Registers the intercom callbacks; null unregisters.
 *
 * **Returns**
 *  - 0 always
 *  - -1 when the library cannot start
 */
ORVA_EXPORT int Orva_SetIntercomCallback(PINTERCOMMESSAGE intercomMessage,
                                         PINTERCOMAUDIO intercomAudio);

/* ------------------------------------------------------------------------
 * Device registry.
 * ------------------------------------------------------------------------ */

/**
 * Registers a device.
 *
 * **Parameters**
 *  - `deviceId`: 1 to 999 for types 0, 1, 9; 5000 to 5999 for types 2, 10;
 *    7000 to 7999 for type 3; any id for types 4 to 8
 *  - `deviceType`: 0 or 1 zone control station (two generations), 2 paging
 *    station, 3 network AUX interface, 4 to 8 other, 9 virtual zone control
 *    station played by the library, 10 intercom terminal played by the
 *    library
 *  - `ip`: the device's IPv4 address, four decimal octets 0 to 255 (no
 *    spaces, no leading zeros) whose first is not 0, 127 or 224 to 239
 *    (ignored for types 9 and 10; null is an empty text)
 *
 * **Returns**
 *  - 0 when the device was registered
 *  - -1 for a bad type, id or address, a duplicate id or address, a full
 *    registry (500 devices), or a library that cannot start
 */
ORVA_EXPORT int Orva_AddDevice(int deviceId, int deviceType, const char* ip);

/**
 * Copies the device list text ("id   type address;" per device, sorted by
 * id) into `buffer`, cut to `size` - 1 characters and zero-terminated.
 *
 * **Returns**
 *  - the length of the whole text (pass a null buffer to learn it)
 *  - -1 when the library cannot start
 */
ORVA_EXPORT int Orva_GetDeviceList(char* buffer, int size);

/**
 * Removes a registered device.
 *
 * **Returns**
 *  - 0 when the device was removed
 *  - -1 when the id is not registered or the library cannot start
 */
ORVA_EXPORT int Orva_RemoveDevice(int deviceId);

/* ------------------------------------------------------------------------
 * Volume, zones, voice-alarm mode, versions.
 * ------------------------------------------------------------------------ */

/**
 * Sets the zone volumes of a zone control station. Each acknowledged change
 * is read back 200 ms later and reported through PZODVOLUME.
 *
 * **Parameters**
 *  - `deviceId`: a station registered with type 0 (four channels, one
 *    command per channel; volumes 5 to 8 are checked but not sent) or type 1
 *    (eight channels in one command)
 *  - `volumes`: eight volumes, 0 (quietest) to 19 (loudest); -1 leaves the
 *    channel unchanged
 *
 * **Returns**
 *  - 0 when the requests were made (type 0: whatever each one gave)
 *  - -1 when the device is not registered with type 0 or 1, the type-1
 *    request could not be sent, or the library cannot start
 *  - -2 for a null `volumes` or any value outside -1 to 19 (nothing sent)
 *
 * **Threads**: does not block; the reading comes on the volume event thread.
 */
ORVA_EXPORT int Orva_SetVolume(int deviceId, int* volumes);

/**
 * Asks a zone control station for its volumes; the reading arrives through
 * PZODVOLUME (8 entries for type 0, 10 for type 1) if the station answers.
 *
 * **Returns**
 *  - 0 when the request was made, whether or not it could be sent
 *  - -1 when the device is not registered with type 0 or 1, or the library
 *    cannot start
 *
 * **Threads**: does not block.
 */
ORVA_EXPORT int Orva_GetVolume(int deviceId);

/**
 * Closes the zones named by a zone string: one close request per item.
 *
 * **Parameters**
 *  - `zones`: a zone string ("0021FF;" per station and zone mask, or
 *    "FFFFFF" for every zone of every registered zone control station)
 *
 * **Returns**
 *  - 0 when the string was valid (requests go to the registered stations
 *    it names; others are skipped)
 *  - -1 for a null or invalid zone string, or a library that cannot start
 *
 * **Threads**: sends on the caller's thread; does not wait for answers.
 */
ORVA_EXPORT int Orva_CloseZones(const char* zones);

/**
 * Switches a zone control station into voice-alarm (emergency) mode.
 *
 * **Returns**
 *  - 0 when the request was sent
 *  - -1 when `zodId` is not 1 to 999, `priority` is not 1 to 255, the
 *    station is not registered (has no socket), or the library cannot start
 *
 * **Threads**: sends on the caller's thread; does not wait for an answer.
 */
ORVA_EXPORT int Orva_EnterVAMode(int zodId, int priority);

/**
 * Switches a zone control station out of voice-alarm mode.
 *
 * **Returns**: as Orva_EnterVAMode.
 */
ORVA_EXPORT int Orva_ExitVAMode(int zodId, int priority);

/**
 * Reads a device's version text into `buffer`: "APP:..., MCU:...,
 * Kernel:..." for zone control stations and network AUX interfaces,
 * "APP:..., Kernel:..." for paging stations, "APP:1.0.4" for the devices
 * the library plays itself (no query), an empty text for other types.
 * `buffer` (if not null) is zeroed and receives at most `bufferSize` - 1
 * characters and a terminating zero.
 *
 * **Returns**
 *  - the length of the whole text, before truncation
 *  - -1 for an unregistered device or a library that cannot start
 *  - -2 when the device did not answer within 4 s
 *  - -3 when the device has no socket
 *
 * **Threads**: blocks the caller up to 4 s.
 */
ORVA_EXPORT int Orva_GetDeviceVersion(int deviceId, char* buffer, int bufferSize);

/* ------------------------------------------------------------------------
 * Broadcast tasks.
 * ------------------------------------------------------------------------ */

/**
 * Stops a broadcast task: its status entry is removed at once, and its
 * thread winds the broadcast down within about 100 ms and reports 0.
 *
 * **Returns**
 *  - 0 (also for a task without an entry, for which PTASKSTATUS is called
 *    with status 0 at once, on the caller's thread)
 *  - -1 when `taskId` is outside 1 to 50000 or the library cannot start
 */
ORVA_EXPORT int Orva_StopTask(int taskId);

/**
 * Reads a task's status (see PTASKSTATUS for the values).
 *
 * **Returns**
 *  - the status (0 for a task without an entry)
 *  - -1 when `taskId` is outside 1 to 50000 or the library cannot start
 */
ORVA_EXPORT int Orva_GetTaskStatus(int taskId);

/**
 * Copies the ids of the running tasks (status 1 or 2) into `taskIds`, in
 * the order they were created, at most `maxCount` of them. Does not start
 * the library.
 *
 * **Returns**
 *  - the number of entries in the status table (running and failed tasks
 *    alike; it may exceed the number of ids copied)
 *  - -1 for a null array or a count below 1
 */
ORVA_EXPORT int Orva_GetRunningTasks(int* taskIds, int maxCount);

/**
 * Pushes a block of 16-bit little-endian mono PCM into a broadcasting
 * stream task: 44.1 kHz, at most 4096 bytes, for format 0; 22.05 kHz, at
 * most 2048 bytes, for format 1 (Orva_SetAudioStreamFormat). The block is
 * stored whole or not at all. A packet leaves each time 2048 samples at
 * 44.1 kHz have gathered, so the host paces the stream.
 *
 * **Returns**
 *  - 0 when the block was stored
 *  - -1 when the library is stopping or cannot start, `data` is null,
 *    `length` is below 1 or above the format's largest block, or the
 *    task's buffer has no room for the whole block
 *  - -2 when the task holds no channel (no such stream task, not yet that
 *    far, or ended)
 *  - -3 when the task is not broadcasting (status other than 2)
 *
 * **Threads**: any host thread; never blocks beyond a short copy.
 */
ORVA_EXPORT int Orva_SendAudioStreamProc(int taskId, unsigned char* data, int length);

/**
 * Starts a live stream task. Its thread takes a multicast channel, triggers
 * the zone control stations of `zones` and reports status 2 as soon as one
 * of them has joined; the host then pushes PCM with
 * Orva_SendAudioStreamProc. Failures come later as status -1 (no channel),
 * -2 (no multicast socket) or -3 (no station confirmed within 4 s).
 *
 * **Parameters**
 *  - `taskId`: 1 to 50000
 *  - `volume`: 0 to 100 (percent scaling of the samples)
 *  - `priority`: 56 to 255
 *  - `recovery`: 0 or 1 (1: the stations are not told to leave the group
 *    at the end)
 *  - `zones`: a zone string ("0021FF;" per station and zone mask, or
 *    "FFFFFF" for every zone); only read; the library trims and expands
 *    a copy of it
 *  - `dryContactOutput`: 0 or 1
 *
 * **Returns**
 *  - 0 when the task was queued (status 1, reported through PTASKSTATUS on
 *    the caller's thread)
 *  - -1 for a bad argument (nothing changes) or a library that cannot start
 *  - -2 when the task is already queued or broadcasting
 *  - -3 when the running-task limit (200) is reached; the task gets
 *    status -1
 */
ORVA_EXPORT int Orva_StartAudioStreamTask(int taskId, int volume, int priority, int recovery,
                                          const char* zones, int dryContactOutput);

/**
 * Starts a task that plays the AUX input `auxPort` of a device (a network
 * AUX interface 7000 to 7999, inputs 0 to 4, or a zone control station 1 to
 * 999, inputs 0 to 2) that multicasts it on `mcastIp`. The library only
 * triggers the stations and closes them at the end; it sends no audio.
 *
 * **Returns**
 *  - 0 when the task was queued (status 1)
 *  - -1 for a bad argument or a library that cannot start
 *  - -2 when the task is already queued or broadcasting
 */
ORVA_EXPORT int Orva_StartNetAUXTask(int taskId, int auxDeviceId, int auxPort,
                                     const char* mcastIp, int priority, int recovery,
                                     const char* zones, int dryContactOutput);

/**
 * Plays a "|"-separated list of files as a stream task, `repeat` times
 * (1 to 65535; 0: until the task is stopped). The first 100 bytes of each
 * file are skipped; the rest is pushed as PCM of the current stream format
 * in 1764-byte blocks every 20 ms. Files that cannot be opened are skipped.
 *
 * **Returns**
 *  - 0 after the playback (the task is stopped at the end)
 *  - -1 when `repeat` is outside 0 to 65535, `files` names no file, or the
 *    library cannot start
 *  - -1, -2 or -3 as Orva_StartAudioStreamTask when the task is refused
 *  - -4 when the task started but did not reach broadcasting
 *
 * **Threads**: runs on the caller's thread until the playback ends;
 * Orva_StopTask from another thread ends it within about 200 ms.
 */
ORVA_EXPORT int Orva_StartAudioFileTask(int taskId, int volume, int priority, int recovery,
                                        const char* zones, int dryContactOutput, const char* files,
                                        int repeat);

/**
 * Adds zones to a broadcasting task: the stations named are triggered in
 * the background with the task's own group, priority and flags. They are
 * not told to close when the task ends.
 *
 * **Returns**
 *  - 0 when the trigger threads were started (their outcome is only logged)
 *  - -1 for an invalid zone string (a null pointer counts as empty) or a
 *    library that cannot start
 *  - -2 when the task is not broadcasting (status other than 2)
 *
 * **Threads**: returns at once.
 */
ORVA_EXPORT int Orva_AddZones(int taskId, const char* zones);

/* ------------------------------------------------------------------------
 * Paging stations.
 * ------------------------------------------------------------------------ */

/**
 * Starts a paging station's own task on a list of zones.
 *
 * **Parameters**
 *  - `deviceId`: a paging station (5000 to 5999) registered with type 2
 *  - `taskId`: 3 or 7
 *  - `priority`: 56 to 255
 *  - `zones`: a zone string ("002101;002102;" or "FFFFFF" for every zone of
 *    every registered zone control station), at most 97 entries
 *
 * **Returns**
 *  - 0 when the station accepted
 *  - -1 when an argument fails its check (null or invalid `zones`, more than
 *    97 entries), the station has no socket, or the library cannot start
 *  - -2 when the station did not answer within about 4 s
 *  - -3 when the station answered with a refusal
 *
 * **Threads**: blocks the caller up to about 4 s. Task requests to one
 * station are taken in turn (the answers name no request), so a call may
 * first wait for one still under way.
 */
ORVA_EXPORT int Orva_StartVUMATask(int deviceId, int taskId, int priority, const char* zones);

/**
 * Stops a paging station's own task 3 or 7 (sent with priority 100).
 *
 * **Returns**
 *  - 0 when the station accepted
 *  - -1 for a station id outside 5000 to 5999 or not of type 2, a task
 *    other than 3 or 7, a station without socket, or a library that cannot
 *    start
 *  - -2 when the station did not answer within about 4 s
 *  - -3 when the station answered with a refusal
 *
 * **Threads**: blocks the caller up to about 4 s. Task requests to one
 * station are taken in turn (the answers name no request), so a call may
 * first wait for one still under way.
 */
ORVA_EXPORT int Orva_StopVUMATask(int deviceId, int taskId);

/**
 * Tells a paging station to monitor zone `zone` (1 to 8) of the zone control
 * station `zodId` (type 0, 1 or 9). The library remembers the zone for the
 * stop.
 *
 * **Returns**
 *  - 0 when the station accepted
 *  - -1 when `zodId` or `zone` is invalid, `stationId` is not of type 2, the
 *    station has no socket, or the library cannot start
 *  - -2 when the station did not answer within about 4 s
 *  - -3 when the station answered with a refusal
 *
 * **Threads**: blocks the caller up to about 4 s. Monitor requests to one
 * station are taken in turn (the answers name no request), so a call may
 * first wait for one still under way.
 */
ORVA_EXPORT int Orva_StartVUMAMonitor(int stationId, int zodId, int zone);

/**
 * Tells a paging station to stop monitoring the zone it was last told to
 * monitor (station 1, zone 1 if it never was).
 *
 * **Returns**
 *  - 0 when the station accepted
 *  - -1 when `stationId` is not of type 2, has no socket, or the library
 *    cannot start
 *  - -2 when the station did not answer within about 4 s
 *  - -3 when the station answered with a refusal
 *
 * **Threads**: blocks the caller up to about 4 s. Monitor requests to one
 * station are taken in turn (the answers name no request), so a call may
 * first wait for one still under way.
 */
ORVA_EXPORT int Orva_StopVUMAMonitor(int stationId);

/**
 * Sets the multicast group of a paging station's push-to-talk audio; one
 * library thread per station receives it on port 28100 and hands the
 * decoded audio to PVUMAPTTAUDIO. The previous thread of the station ends
 * first. An empty (or null) address ends the reception.
 *
 * **Returns**
 *  - 0 when the group was set
 *  - -1 when the device is not registered with type 2 or the library cannot
 *    start
 *  - -2 when the address, spaces trimmed, is not empty and not a multicast
 *    address (four decimal octets 0 to 255, the first 224 to 239)
 *  - -3 when the previous receiving thread did not end within 3 s (the
 *    station then has no group)
 *
 * **Threads**: blocks the caller until the previous thread has ended
 * (usually within 200 ms, at most 3 s); overlapping calls run one at a time.
 */
ORVA_EXPORT int Orva_SetVUMAPTTMulticastIP(int stationId, const char* address);

/* ------------------------------------------------------------------------
 * Zone monitor.
 * ------------------------------------------------------------------------ */

/**
 * Starts (`enable` 1) or stops (`enable` 0) listening to a zone. The
 * library asks the station for the zone's multicast group every 3 s,
 * receives that group and hands the decoded audio to PMONITORZONE.
 *
 * **Parameters**
 *  - `deviceId`: a zone control station registered with type 0, 1 or 9
 *  - `zone`: 1 to 8
 *
 * **Returns**
 *  - 0 when the monitor was started or stopped (also for a zone that was
 *    not monitored)
 *  - 1 when the zone is already monitored (nothing changes)
 *  - -1 for a device not registered with type 0, 1 or 9, a zone outside 1
 *    to 8, an `enable` other than 0 or 1, or a library that cannot start
 *  - -2 when five zones are already monitored
 *
 * **Threads**: does not block; audio comes on the zone's receiving thread.
 */
ORVA_EXPORT int Orva_MonitorZone(int deviceId, int zone, int enable);

/* ------------------------------------------------------------------------
 * Intercom.
 * ------------------------------------------------------------------------ */

/**
 * Calls a paging station from one of the host's intercom terminals: the
 * terminal rings and the invitation 0x0701 goes to the station; its answers
 * come back through PINTERCOMMESSAGE (3 accepted, 2 hung up).
 *
 * **Parameters**
 *  - `intercomId`: a terminal registered with device type 10
 *  - `stationId`: a paging station registered with device type 2
 *
 * **Returns**
 *  - 0 when the invitation was sent
 *  - -1 when no PINTERCOMMESSAGE callback is set (nothing is logged) or the
 *    library cannot start
 *  - -2 when `intercomId` is not an intercom terminal (type 10) or
 *    `stationId` not a paging station (type 2)
 *  - -3 when the terminal is ringing or talking
 *
 * **Threads**: does not block. A call that rings for 60 seconds is hung up
 * by the library without a host message.
 */
ORVA_EXPORT int Orva_Invite(int intercomId, int stationId);

/**
 * Accepts a ringing call with `stationId`, which becomes the terminal's
 * peer; the call's audio sender starts (its first 3 seconds are silence).
 *
 * **Returns**
 *  - 0 when accepted
 *  - -1 when no PINTERCOMMESSAGE callback is set or the library cannot start
 *  - -2 when `intercomId` is not an intercom terminal (type 10) or
 *    `stationId` not a paging station (type 2)
 *  - -3 when the terminal is not ringing
 *
 * **Threads**: does not block.
 */
ORVA_EXPORT int Orva_Accept(int intercomId, int stationId);

/**
 * Ends the terminal's call in any state: two hang-ups go to its peer 20 ms
 * apart and the terminal's unsent audio is dropped.
 *
 * **Returns**
 *  - 0 when done, whatever the state was
 *  - -1 when no PINTERCOMMESSAGE callback is set or the library cannot start
 *  - -2 when `intercomId` is not an intercom terminal (type 10)
 *
 * **Threads**: blocks for about 40 ms.
 */
ORVA_EXPORT int Orva_HangUp(int intercomId);

/**
 * Reads a terminal's call state: 1 ringing, 2 talking, 3 idle (or never in
 * a call); and its peer, the station of its current or last call (0 if
 * none).
 *
 * **Returns**
 *  - 0 when `state` and `stationId` were written
 *  - -1 when `intercomId` is not registered as an intercom terminal, a
 *    pointer is null, or the library cannot start
 *
 * **Threads**: does not block.
 */
ORVA_EXPORT int Orva_GetIntercomStatus(int intercomId, int* state, int* stationId);

/**
 * Pushes 16-bit PCM (44.1 kHz mono, little-endian) for the terminal's call
 * peer. The library sends it in blocks of 4096 bytes, one every 46.4 ms on
 * average; a remainder waits for more audio. Audio pushed during the first
 * 3 seconds of a call is dropped.
 *
 * **Returns**
 *  - 0 when the audio was buffered
 *  - -1 for a null buffer, a length below 1, no PINTERCOMMESSAGE callback,
 *    or a library that cannot start
 *  - -2 when the terminal is not talking
 *  - -3 when the call's 1048576-byte buffer cannot take all of it (nothing
 *    is taken)
 *
 * **Threads**: does not block.
 */
ORVA_EXPORT int Orva_SendIntercomAudio(int intercomId, unsigned char* data, int length);

/* ------------------------------------------------------------------------
 * Virtual zone control station (train interface).
 * ------------------------------------------------------------------------ */

/**
 * Publishes the host's own audio system state as the status of virtual
 * station `zodId`; its controllers get it with the next status push (within
 * 2 s). A host renews it at least every 60 s, or the station goes offline.
 * Does not start the library.
 *
 * **Parameters**
 *  - `zodId`: a station registered with type 9
 *  - `trainState`: 1 (zone 1 idle, state 4), 2 (zone 1 state 5) or 3 (zone 1
 *    state 8); any other value reports the station out of service (offline,
 *    no more pushes). While a broadcast plays on the station its zone 1 is
 *    state 5 whatever the value.
 *
 * **Returns**
 *  - 0 when the status was taken
 *  - -1 when `zodId` is not a registered virtual station (also before the
 *    library has started, since nothing is registered then); nothing changes
 *
 * **Threads**: any host thread; never blocks beyond a short table update.
 */
ORVA_EXPORT int Orva_SetTrainStatus(int zodId, int trainState);

#ifdef __cplusplus
}
#endif

#endif /* ORVASDK_H */
