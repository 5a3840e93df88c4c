-- Wireshark dissector for the ORVA public-address command protocol and its
-- audio packets.
--
--   command packets: UDP 28001 (devices) and 29001 (controllers)
--   audio packets:   UDP 28100 (multicast streams) and 29002 (intercom)
--   other ports:     by heuristic on the magic 0x4A79
--
-- Load with:  tshark -X lua_script:tools/wireshark/orvasdk.lua ...
-- or copy into the personal Lua plugin folder (see docs/wireshark.md).
--
-- Written for the Lua 5.2 of Wireshark 3.x/4.x: no integer operators, bit32
-- for masks. Every read goes through a buffer that is at least as long as the
-- packet's fixed layout, so a short or corrupt datagram never raises a Lua
-- error; problems are reported as expert info instead.

local MAGIC = 0x4A79
local COMMAND_SIZE = 532
local HEADER_SIZE = 18
local PAYLOAD_SIZE = COMMAND_SIZE - HEADER_SIZE

local PORT_DEVICE = 28001
local PORT_CONTROLLER = 29001
local PORT_INTERCOM_AUDIO = 29002
local PORT_MULTICAST_AUDIO = 28100

local EXIT_MULTICAST = 0x8112

------------------------------------------------------------------------------
-- Small helpers

local function zone_list(mask)
  local zones = {}
  for bit = 0, 31 do
    if bit32.btest(mask, bit32.lshift(1, bit)) then
      zones[#zones + 1] = tostring(bit + 1)
    end
  end
  if #zones == 0 then
    return "none"
  end
  return table.concat(zones, ",")
end

local function device_kind(id)
  if id >= 1 and id <= 999 then
    return "zone control station"
  elseif id >= 5000 and id <= 5999 then
    return "paging station"
  elseif id >= 7000 and id <= 7999 then
    return "network AUX interface"
  end
  return nil
end

-- Task priority from its wire form: the stations count priorities downwards.
local function task_priority(wire)
  return (256 - wire) % 65536
end

local function volume_of_level(level)
  if level == 255 then
    return -1
  end
  return 19 - level
end

-- A buffer holding the datagram, padded with zeros to `size` bytes when it is
-- shorter: receivers clear their buffer before each read, so the missing
-- bytes of a short datagram read as zero.
local function padded(tvb, size, name)
  if tvb:len() >= size then
    return tvb, false
  end
  local bytes = tvb:bytes()
  bytes:set_size(size)
  return bytes:tvb(name), true
end

------------------------------------------------------------------------------
-- Command protocol

local orva = Proto("orva", "ORVA Command Protocol")

local command_names = {
  [0x0101] = "Close audio of a task",
  [0x0102] = "Close zones",
  [0x0109] = "Set volume (first form)",
  [0x0123] = "Enter voice-alarm mode",
  [0x0124] = "Exit voice-alarm mode",
  [0x0125] = "Heartbeat",
  [0x0127] = "Read volume (first form)",
  [0x0132] = "Read device version",
  [0x0205] = "Play request",
  [0x0301] = "Set volume (second form)",
  [0x0302] = "Read volume (second form)",
  [0x0303] = "Read zone multicast addresses",
  [0x030A] = "Start or stop monitoring",
  [0x0313] = "Add task extension",
  [0x0314] = "Delete task extension",
  [0x0700] = "Paging station heartbeat",
  [0x0701] = "Intercom invitation",
  [0x0702] = "Start or stop a paging station task",
  [0x8109] = "Volume set acknowledgement (first form)",
  [0x8125] = "Heartbeat answer",
  [0x8126] = "Station status report",
  [0x8127] = "Volume reading (first form)",
  [0x8132] = "Device version",
  [0x8205] = "Play request answer",
  [0x8206] = "Multicast join result",
  [0x8301] = "Volume set acknowledgement (second form)",
  [0x8302] = "Volume reading (second form)",
  [0x8303] = "Zone multicast addresses",
  [0x830A] = "Monitoring answer",
  [0x8313] = "Add task extension answer",
  [0x8314] = "Delete task extension answer",
  [0x8700] = "Paging station status",
  [0x8701] = "Intercom call message",
  [0x8702] = "Paging station task answer",
}

local yes_no = { [0] = "no", [1] = "yes" }
local start_stop = { [0] = "stop", [1] = "start" }
local station_state = { [0xFF] = "offline" }
local zone_states = { [4] = "idle", [5] = "task playing", [0x26] = "not used" }
local trigger_results = { [1] = "accepted", [0xFF] = "accepted, no join result follows" }
local join_results = { [1] = "joined" }
local accept_results = { [1] = "accepted" }
local extension_results = { [0] = "not found", [1] = "done" }
local call_states = { [0] = "ringing", [1] = "in a call", [2] = "idle" }
local call_answers = { [0] = "ring", [1] = "accept", [2] = "hang up" }
local volume_states = { [1] = "valid" }

local f = {
  magic = ProtoField.uint16("orva.magic", "Magic", base.HEX),
  version = ProtoField.uint8("orva.version", "Version"),
  reserved = ProtoField.bytes("orva.reserved", "Reserved"),
  source = ProtoField.uint32("orva.source", "Source id"),
  target = ProtoField.uint32("orva.target", "Target id"),
  command = ProtoField.uint16("orva.command", "Command", base.HEX, command_names),
  response = ProtoField.bool("orva.response", "Response", 16,
    { "response or report", "request" }, 0x8000),
  length = ProtoField.uint16("orva.length", "Payload length"),
  payload = ProtoField.bytes("orva.payload", "Payload"),
  unread = ProtoField.bytes("orva.unread", "Not read by receivers"),

  node_id = ProtoField.uint32("orva.node_id", "Node id"),
  task_id = ProtoField.uint32("orva.task_id", "Task id"),
  task_type = ProtoField.uint32("orva.task_type", "Task type"),
  zone_mask = ProtoField.uint32("orva.zone_mask", "Zone mask", base.HEX),
  zones = ProtoField.string("orva.zones", "Zones"),
  wire_priority = ProtoField.uint16("orva.wire_priority", "Wire priority"),
  priority = ProtoField.uint16("orva.priority", "Task priority"),
  channel = ProtoField.uint8("orva.channel", "Channel"),
  level = ProtoField.uint8("orva.level", "Level"),
  volume = ProtoField.int8("orva.volume", "Volume"),
  queried_id = ProtoField.uint32("orva.queried_id", "Queried device id"),
  station_id = ProtoField.uint32("orva.station_id", "Station id"),
  answer = ProtoField.uint16("orva.answer", "Answer"),

  -- play request and its answers
  task_sequence = ProtoField.uint16("orva.task_sequence", "Task sequence"),
  play_variant = ProtoField.string("orva.play_variant", "Audio source"),
  dry_contact = ProtoField.uint8("orva.dry_contact", "Dry contact output", base.DEC, yes_no),
  dry_contact_mask = ProtoField.uint8("orva.dry_contact_mask", "Dry contact zone mask", base.HEX),
  echo = ProtoField.uint32("orva.echo", "Echoed word"),
  task_id_copy = ProtoField.uint32("orva.task_id_copy", "Task id (copy)"),
  aux_port = ProtoField.int32("orva.aux_port", "AUX input"),
  recovery = ProtoField.uint8("orva.recovery", "Recovery", base.DEC, yes_no),
  marker = ProtoField.uint16("orva.marker", "Marker", base.HEX),
  stream_param = ProtoField.uint32("orva.stream_param", "Stream parameter"),
  mcast_ip = ProtoField.ipv4("orva.mcast_ip", "Multicast group"),
  mcast_port = ProtoField.uint32("orva.mcast_port", "Multicast port"),
  stream_source = ProtoField.uint32("orva.stream_source", "Stream source id"),
  aux_device = ProtoField.uint32("orva.aux_device", "AUX device id"),
  will_join = ProtoField.uint8("orva.will_join", "Will join", base.DEC, yes_no),
  trigger_result = ProtoField.uint16("orva.trigger_result", "Result", base.HEX, trigger_results),
  join_result = ProtoField.uint16("orva.join_result", "Result", base.HEX, join_results),
  requester = ProtoField.uint32("orva.requester", "Requester id"),
  task_id_low = ProtoField.uint16("orva.task_id_low", "Task id, low 16 bits"),

  -- status report
  device_status = ProtoField.uint8("orva.status.device", "Device status"),
  zone_state = ProtoField.uint8("orva.status.zone_state", "Zone state", base.HEX),
  amp_state = ProtoField.uint8("orva.status.amp_state", "Amplifier state"),
  status_device_id = ProtoField.uint32("orva.status.device_id", "Device id"),
  fault = ProtoField.uint8("orva.status.fault", "Device fault"),
  zone_source = ProtoField.uint32("orva.status.zone_source", "Zone source", base.HEX),
  source_device = ProtoField.uint16("orva.status.source_device", "Source device"),
  source_task = ProtoField.uint16("orva.status.source_task", "Source task"),
  zone_flags = ProtoField.uint8("orva.status.zone_flags", "Zone flags", base.HEX),
  flag_zones = ProtoField.string("orva.status.flag_zones", "Flagged zones"),
  value5 = ProtoField.uint8("orva.status.value5", "Status value 5"),
  value6 = ProtoField.uint8("orva.status.value6", "Status value 6"),
  extra_state = ProtoField.uint8("orva.status.extra", "Extra state"),

  -- volume readings
  volume_state = ProtoField.uint8("orva.volume_state", "Reading state", base.DEC, volume_states),

  -- versions
  kernel_version = ProtoField.stringz("orva.kernel_version", "Kernel version"),
  app_version = ProtoField.stringz("orva.app_version", "Application version"),
  mcu_version = ProtoField.stringz("orva.mcu_version", "MCU version"),
  version_device = ProtoField.uint16("orva.version_device", "Device id, low 16 bits"),

  -- zone streams
  stream_state = ProtoField.uint8("orva.stream_state", "State"),
  stream_zone = ProtoField.uint8("orva.stream_zone", "Zone"),

  -- monitor
  zod_id = ProtoField.uint32("orva.zod_id", "Zone control station id"),
  zone_index = ProtoField.uint16("orva.zone_index", "Zone index"),
  zone = ProtoField.uint16("orva.zone", "Zone"),
  action = ProtoField.uint8("orva.action", "Action", base.DEC, start_stop),
  monitor_result = ProtoField.int16("orva.monitor_result", "Result", base.DEC, accept_results),

  -- task extensions
  extend_key1 = ProtoField.uint32("orva.extend_key1", "Extension key 1"),
  extend_key2 = ProtoField.uint32("orva.extend_key2", "Extension key 2"),
  extend_data = ProtoField.bytes("orva.extend_data", "Extension data"),
  extend_result = ProtoField.uint8("orva.extend_result", "Result", base.DEC, extension_results),

  -- paging stations and intercom
  station_task = ProtoField.uint32("orva.station_task", "Station task"),
  station_priority = ProtoField.uint8("orva.station_priority", "Priority"),
  zone_text = ProtoField.string("orva.zone_text", "Zone text"),
  zone_station = ProtoField.uint16("orva.zone_station", "Zone control station"),
  vuma_state = ProtoField.uint8("orva.vuma.state", "State"),
  talk_state = ProtoField.uint8("orva.vuma.talk_state", "Call state", base.DEC, call_states),
  status_word1 = ProtoField.uint16("orva.vuma.word1", "Status word 1"),
  status_word2 = ProtoField.uint16("orva.vuma.word2", "Status word 2"),
  status_byte = ProtoField.uint8("orva.vuma.byte", "Status byte"),
  call_answer = ProtoField.uint8("orva.call_answer", "Call answer", base.DEC, call_answers),
  payload_word = ProtoField.uint32("orva.payload_word", "Payload word", base.HEX),
  task_result = ProtoField.uint16("orva.task_result", "Result", base.DEC, accept_results),
}

local fields = {}
for _, field in pairs(f) do
  fields[#fields + 1] = field
end
orva.fields = fields

local ef = {
  bad_magic = ProtoExpert.new("orva.bad_magic", "Wrong magic",
    expert.group.MALFORMED, expert.severity.ERROR),
  short = ProtoExpert.new("orva.short", "Short datagram",
    expert.group.MALFORMED, expert.severity.WARN),
  long = ProtoExpert.new("orva.long", "Datagram longer than the packet",
    expert.group.PROTOCOL, expert.severity.NOTE),
  unknown_code = ProtoExpert.new("orva.unknown_code", "Unknown command code",
    expert.group.UNDECODED, expert.severity.WARN),
  bad_length = ProtoExpert.new("orva.bad_length", "Unexpected payload length",
    expert.group.PROTOCOL, expert.severity.NOTE),
  length_overflow = ProtoExpert.new("orva.length_overflow", "Payload length exceeds the packet",
    expert.group.MALFORMED, expert.severity.WARN),
  bad_version = ProtoExpert.new("orva.bad_version", "Unexpected version",
    expert.group.PROTOCOL, expert.severity.NOTE),
  out_of_range = ProtoExpert.new("orva.out_of_range", "Value out of range",
    expert.group.PROTOCOL, expert.severity.WARN),
}
orva.experts = { ef.bad_magic, ef.short, ef.long, ef.unknown_code, ef.bad_length,
  ef.length_overflow, ef.bad_version, ef.out_of_range }

-- Payload decoders: (tree, payload tvb of PAYLOAD_SIZE bytes, header table).
-- Each returns the payload length the code is expected to carry, or nil when
-- any length is acceptable.

local function u8(p, o) return p(o, 1):le_uint() end
local function u16(p, o) return p(o, 2):le_uint() end
local function u32(p, o) return p(o, 4):le_uint() end

local function add_priority(tree, p, o)
  local wire = u16(p, o)
  tree:add_le(f.wire_priority, p(o, 2))
  local prio = task_priority(wire)
  local item = tree:add(f.priority, p(o, 2), prio)
  item:set_generated()
  if prio > 255 then
    item:add_proto_expert_info(ef.out_of_range, "Task priority outside 0 to 255")
  end
  return prio
end

local function add_zone_mask(tree, p, o, width, field)
  local mask = p(o, width):le_uint()
  local item = tree:add_le(field or f.zone_mask, p(o, width))
  item:append_text(" (zones " .. zone_list(mask) .. ")")
  tree:add(f.zones, p(o, width), zone_list(mask)):set_generated()
  return mask
end

local function add_level(tree, p, o, channel)
  local level = u8(p, o)
  local item = tree:add_le(f.level, p(o, 1))
  item:set_text(string.format("Channel %d level: %d", channel, level))
  local volume = volume_of_level(level)
  if level == 255 then
    item:append_text(" (no value)")
  else
    item:append_text(" (volume " .. volume .. ")")
  end
  item:add(f.volume, p(o, 1), volume):set_generated()
end

local function add_id(tree, field, range)
  local item = tree:add_le(field, range)
  local kind = device_kind(range:le_uint())
  if kind then
    item:append_text(" (" .. kind .. ")")
  end
  return item
end

-- For fields of which only some values have a known meaning: the name is
-- appended when there is one, and `label` replaces the field name.
local function add_named(tree, field, range, names, label)
  local item = tree:add_le(field, range)
  local value = range:le_uint()
  if label then
    item:set_text(string.format("%s: %s", label, field == f.zone_state
      and string.format("0x%02x", value) or tostring(value)))
  end
  if names[value] then
    item:append_text(" (" .. names[value] .. ")")
  end
  return item
end

local function add_reserved(tree, p, o, len)
  tree:add(f.reserved, p(o, len))
end

local decoders = {}

decoders[0x0101] = function(tree, p)
  tree:add_le(f.task_id, p(0, 4))
  tree:add_le(f.task_type, p(4, 4))
  return 8
end

decoders[0x0102] = function(tree, p)
  add_zone_mask(tree, p, 0, 4)
  add_reserved(tree, p, 4, 8)
  return 12
end

decoders[0x0109] = function(tree, p)
  local item = tree:add_le(f.channel, p(0, 1))
  item:append_text(" (channel " .. (u8(p, 0) + 1) .. ")")
  add_level(tree, p, 1, u8(p, 0) + 1)
  return 2
end

local function voice_alarm(tree, p)
  add_id(tree, f.node_id, p(0, 4))
  add_priority(tree, p, 4)
  return 6
end
decoders[0x0123] = voice_alarm
decoders[0x0124] = voice_alarm

local function heartbeat(tree, p)
  add_id(tree, f.node_id, p(0, 4))
  return 4
end
decoders[0x0125] = heartbeat
-- 0x0700 from the library carries its node id; a paging station's heartbeat
-- to an intercom terminal may come without payload (the terminal reads none).
decoders[0x0700] = function(tree, p, hdr)
  if hdr.length == 0 then return 0 end
  return heartbeat(tree, p)
end

local function empty() return 0 end
decoders[0x0127] = empty
decoders[0x0302] = empty
decoders[0x0303] = empty

decoders[0x0132] = function(tree, p)
  add_id(tree, f.queried_id, p(0, 4))
  return 4
end

decoders[0x0205] = function(tree, p, hdr)
  tree:add_le(f.task_sequence, p(0, 2))
  add_reserved(tree, p, 2, 2)
  add_priority(tree, p, 4)
  tree:add_le(f.dry_contact, p(6, 1))
  tree:add_le(f.dry_contact, p(7, 1))
  local dry = tree:add_le(f.dry_contact_mask, p(8, 1))
  dry:append_text(" (zones " .. zone_list(u8(p, 8)) .. ")")
  tree:add_le(f.echo, p(9, 4))
  -- The stream form repeats the task id at 13 and names its own sender at
  -- 62; the network AUX form carries the AUX input at 13 and the AUX device
  -- at 62.
  local stream = u32(p, 13) == u32(p, 17) and u32(p, 62) == hdr.source
  tree:add(f.play_variant, p(13, 4), stream and "stream" or "network AUX"):set_generated()
  if stream then
    tree:add_le(f.task_id_copy, p(13, 4))
  else
    tree:add_le(f.aux_port, p(13, 4))
  end
  tree:add_le(f.task_id, p(17, 4))
  tree:add_le(f.task_type, p(21, 4))
  tree:add_le(f.recovery, p(25, 1))
  add_reserved(tree, p, 26, 3)
  tree:add_le(f.marker, p(29, 2))
  add_reserved(tree, p, 31, 7)
  add_zone_mask(tree, p, 38, 4)
  add_reserved(tree, p, 42, 8)
  tree:add_le(f.stream_param, p(50, 4))
  tree:add_le(f.mcast_ip, p(54, 4))
  tree:add_le(f.mcast_port, p(58, 4))
  if stream then
    add_id(tree, f.stream_source, p(62, 4))
  else
    add_id(tree, f.aux_device, p(62, 4))
  end
  return 66
end

decoders[0x0301] = function(tree, p)
  for ch = 1, 11 do
    add_level(tree, p, ch - 1, ch)
  end
  return 11
end

decoders[0x030A] = function(tree, p)
  add_id(tree, f.zod_id, p(0, 4))
  tree:add_le(f.zone_index, p(4, 2))
  tree:add(f.zone, p(4, 2), u16(p, 4) + 1):set_generated()
  tree:add_le(f.action, p(6, 1))
  return 7
end

local function task_extension(tree, p)
  tree:add_le(f.extend_key1, p(0, 4))
  tree:add_le(f.extend_key2, p(4, 4))
  tree:add(f.extend_data, p(8, 20))
  return 28
end
decoders[0x0313] = task_extension
decoders[0x0314] = task_extension

decoders[0x0701] = function(tree, p)
  add_reserved(tree, p, 0, 8)
  return 8
end

decoders[0x0702] = function(tree, p, hdr)
  tree:add_le(f.station_task, p(0, 4))
  tree:add_le(f.action, p(4, 1))
  tree:add_le(f.station_priority, p(5, 1))
  add_reserved(tree, p, 6, 20)
  local n = hdr.length - 26
  if n < 0 then
    tree:add_proto_expert_info(ef.bad_length, string.format(
      "Payload length %d; this code carries at least 26", hdr.length))
    n = 0
  end
  if n > PAYLOAD_SIZE - 26 then n = PAYLOAD_SIZE - 26 end
  if n > 0 then
    local text = p(26, n):string()
    local item = tree:add(f.zone_text, p(26, n))
    -- Five characters per entry: three hex digits of the station id, two of
    -- its zone mask.
    local o = 0
    while o + 5 <= n do
      local station = tonumber(text:sub(o + 1, o + 3), 16)
      local mask = tonumber(text:sub(o + 4, o + 5), 16)
      if station and mask then
        local entry = item:add(f.zone_station, p(26 + o, 5), station)
        entry:append_text(", zones " .. zone_list(mask))
        entry:add(f.zones, p(26 + o, 5), zone_list(mask)):set_generated()
      else
        item:add_proto_expert_info(ef.out_of_range, "Zone entry is not hexadecimal")
      end
      o = o + 5
    end
    if o ~= n then
      item:add_proto_expert_info(ef.out_of_range, "Zone text is not a multiple of five characters")
    end
  end
  return nil
end

local function acknowledgement() return nil end
decoders[0x8109] = acknowledgement
decoders[0x8301] = acknowledgement

decoders[0x8125] = function(tree, p)
  tree:add_le(f.answer, p(0, 2))
  add_id(tree, f.station_id, p(2, 4))
  return 6
end

decoders[0x8126] = function(tree, p)
  add_named(tree, f.device_status, p(0, 1), station_state)
  for z = 1, 8 do
    add_named(tree, f.zone_state, p(z, 1), zone_states, "Zone " .. z .. " state")
  end
  for amp = 1, 4 do
    add_named(tree, f.amp_state, p(8 + amp, 1), {}, "Amplifier " .. amp .. " state")
  end
  add_id(tree, f.status_device_id, p(13, 4))
  tree:add_le(f.fault, p(17, 1))
  for z = 1, 8 do
    local o = 18 + (z - 1) * 4
    local src = u32(p, o)
    local item = tree:add_le(f.zone_source, p(o, 4))
    item:set_text(string.format("Zone %d source: 0x%08x", z, src))
    if src == 0 then
      item:append_text(" (no task)")
    else
      item:append_text(string.format(" (device %d, task %d)",
        math.floor(src / 65536), src % 65536))
    end
    item:add_le(f.source_device, p(o + 2, 2))
    item:add_le(f.source_task, p(o, 2))
  end
  add_reserved(tree, p, 50, 7)
  local flags = u8(p, 57)
  tree:add_le(f.zone_flags, p(57, 1)):append_text(" (zones " .. zone_list(flags) .. ")")
  tree:add(f.flag_zones, p(57, 1), zone_list(flags)):set_generated()
  tree:add_le(f.value5, p(58, 1))
  tree:add_le(f.value6, p(59, 1))
  for amp = 5, 8 do
    add_named(tree, f.amp_state, p(55 + amp, 1), {}, "Amplifier " .. amp .. " state")
  end
  tree:add_le(f.extra_state, p(64, 1))
  tree:add_le(f.extra_state, p(65, 1))
  add_reserved(tree, p, 66, 19)
  return 85
end

decoders[0x8127] = function(tree, p)
  tree:add_le(f.volume_state, p(0, 1))
  for ch = 1, 4 do
    add_level(tree, p, ch, ch)
  end
  tree:add(f.unread, p(5, 2))
  return 7
end

decoders[0x8302] = function(tree, p)
  tree:add_le(f.volume_state, p(0, 1))
  for ch = 1, 10 do
    add_level(tree, p, ch, ch)
  end
  tree:add(f.unread, p(11, 1))
  return 12
end

decoders[0x8132] = function(tree, p)
  tree:add(f.unread, p(0, 24))
  tree:add(f.kernel_version, p(24, 12))
  tree:add(f.app_version, p(36, 48))
  tree:add(f.mcu_version, p(84, 32))
  tree:add_le(f.version_device, p(116, 2))
  return 118
end

decoders[0x8205] = function(tree, p)
  tree:add_le(f.will_join, p(0, 1))
  tree:add_le(f.trigger_result, p(1, 2))
  tree:add_le(f.task_sequence, p(3, 2))
  add_id(tree, f.requester, p(5, 4))
  tree:add_le(f.task_id, p(9, 4))
  tree:add_le(f.echo, p(13, 4))
  tree:add_le(f.echo, p(17, 4))
  tree:add_le(f.task_id_low, p(21, 2))
  tree:add(f.unread, p(23, 2))
  tree:add_le(f.task_type, p(25, 4))
  return 29
end

decoders[0x8206] = function(tree, p)
  tree:add_le(f.join_result, p(0, 2))
  add_id(tree, f.requester, p(2, 4))
  tree:add_le(f.task_id, p(6, 4))
  tree:add_le(f.echo, p(10, 4))
  tree:add_le(f.echo, p(14, 4))
  tree:add_le(f.task_id_copy, p(18, 4))
  tree:add_le(f.task_type, p(22, 4))
  return 26
end

decoders[0x8303] = function(tree, p)
  tree:add_le(f.stream_state, p(0, 1))
  for z = 1, 8 do
    local o = 1 + (z - 1) * 8
    local ip = u32(p, o)
    local port = u32(p, o + 4)
    local item = tree:add(f.stream_zone, p(o, 8), z)
    if ip == 0 and port == 0 then
      item:append_text(" (nothing playing)")
    end
    item:add_le(f.mcast_ip, p(o, 4))
    item:add_le(f.mcast_port, p(o + 4, 4))
  end
  return 65
end

decoders[0x830A] = function(tree, p)
  tree:add_le(f.monitor_result, p(0, 2))
  return nil
end

local function extension_answer(tree, p)
  tree:add_le(f.extend_result, p(0, 1))
  return 1
end
decoders[0x8313] = extension_answer
decoders[0x8314] = extension_answer

decoders[0x8700] = function(tree, p)
  add_named(tree, f.vuma_state, p(0, 1), station_state)
  tree:add_le(f.talk_state, p(1, 1))
  add_reserved(tree, p, 2, 2)
  tree:add_le(f.status_word1, p(4, 2))
  tree:add_le(f.status_word2, p(6, 2))
  tree:add_le(f.status_byte, p(8, 1))
  return 9
end

decoders[0x8701] = function(tree, p)
  tree:add_le(f.call_answer, p(0, 1))
  add_reserved(tree, p, 1, 8)
  return 9
end

decoders[0x8702] = function(tree, p)
  tree:add_le(f.payload_word, p(0, 4))
  tree:add_le(f.task_result, p(4, 2))
  return nil
end

-- Version 0 is what the two packets assembled field by field carry.
local version_zero = { [0x0101] = true, [0x8314] = true }

local function dissect_command(tvb, pinfo, tree)
  local real_len = tvb:len()
  pinfo.cols.protocol = "ORVA"
  local root = tree:add(orva, tvb(), "ORVA Command Protocol")

  if real_len < 2 or tvb(0, 2):le_uint() ~= MAGIC then
    root:add_proto_expert_info(ef.bad_magic, "Wrong magic: not an ORVA packet")
    if real_len >= 2 then
      root:add_le(f.magic, tvb(0, 2))
    end
    pinfo.cols.info = "Wrong magic"
    return real_len
  end

  local buf, was_short = padded(tvb, COMMAND_SIZE, "ORVA zero-padded")
  if was_short then
    root:add_proto_expert_info(ef.short, string.format(
      "Short datagram: %d of %d bytes; the missing bytes read as zero",
      real_len, COMMAND_SIZE))
  elseif real_len > COMMAND_SIZE then
    root:add_proto_expert_info(ef.long, string.format(
      "Datagram of %d bytes; only the first %d are read", real_len, COMMAND_SIZE))
  end

  local hdr = {
    version = buf(2, 1):uint(),
    source = buf(6, 4):le_uint(),
    target = buf(10, 4):le_uint(),
    command = buf(14, 2):le_uint(),
    length = buf(16, 2):le_uint(),
  }

  root:add_le(f.magic, buf(0, 2))
  local vitem = root:add(f.version, buf(2, 1))
  local want_version = version_zero[hdr.command] and 0 or 3
  if hdr.version ~= want_version then
    vitem:add_proto_expert_info(ef.bad_version,
      string.format("Version %d; %d expected", hdr.version, want_version))
  end
  root:add(f.reserved, buf(3, 3))
  add_id(root, f.source, buf(6, 4))
  add_id(root, f.target, buf(10, 4))
  local citem = root:add_le(f.command, buf(14, 2))
  citem:add_le(f.response, buf(14, 2))
  local litem = root:add_le(f.length, buf(16, 2))

  local name = command_names[hdr.command]
  local info = string.format("0x%04X %s, %d > %d", hdr.command,
    name or "Unknown", hdr.source, hdr.target)
  pinfo.cols.info = info
  root:append_text(string.format(", 0x%04X %s", hdr.command, name or "Unknown"))

  if hdr.length > PAYLOAD_SIZE then
    litem:add_proto_expert_info(ef.length_overflow,
      string.format("Payload length %d; at most %d", hdr.length, PAYLOAD_SIZE))
  end

  local p = buf(HEADER_SIZE, PAYLOAD_SIZE):tvb()
  local decoder = decoders[hdr.command]
  if not decoder then
    citem:add_proto_expert_info(ef.unknown_code, string.format(
      "Unknown command code 0x%04X; receivers drop it", hdr.command))
    local shown = math.min(hdr.length, PAYLOAD_SIZE)
    if shown > 0 then
      root:add(f.payload, buf(HEADER_SIZE, shown))
    end
    return real_len
  end

  local ptree = root:add(f.payload, buf(HEADER_SIZE, PAYLOAD_SIZE))
  ptree:set_text(string.format("Payload (%s)", name))
  local expected = decoder(ptree, p, hdr)
  if expected ~= nil and expected ~= hdr.length then
    litem:add_proto_expert_info(ef.bad_length, string.format(
      "Payload length %d; this code carries %d", hdr.length, expected))
  end
  if expected == nil and hdr.length > 0 and hdr.command ~= 0x0702 then
    ptree:add(f.unread, buf(HEADER_SIZE, math.min(hdr.length, PAYLOAD_SIZE)))
  end
  return real_len
end

function orva.dissector(tvb, pinfo, tree)
  return dissect_command(tvb, pinfo, tree)
end

------------------------------------------------------------------------------
-- Audio packets

local orva_audio = Proto("orva_audio", "ORVA Audio")

-- type: payload size, codec, decoded samples (at 44.1 kHz)
local audio_types = {
  [341] = { 1024, "IMA ADPCM, two predictors", 2048 },
  [342] = { 1024, "IMA ADPCM, two predictors", 2048 },
  [343] = { 1024, "IMA ADPCM, one predictor", 2048 },
  [344] = { 1024, "IMA ADPCM, one predictor", 2048 },
  [345] = { 441, "IMA ADPCM, one predictor", 882 },
  [352] = { 441, "IMA ADPCM, one predictor", 882 },
  [353] = { 3528, "PCM 16-bit", 1764 },
  [354] = { 4096, "PCM 16-bit", 2048 },
  [355] = { 1764, "PCM 16-bit", 882 },
  [356] = { 4096, "PCM 16-bit", 2048 },
  [357] = { 1764, "PCM 16-bit", 882 },
  [359] = { 882, "IMA ADPCM, one predictor", 1764 },
  [360] = { 882, "IMA ADPCM, one predictor", 1764 },
}

local audio_type_names = { [EXIT_MULTICAST] = "Exit multicast" }
for t, info in pairs(audio_types) do
  audio_type_names[t] = info[2]
end

local a = {
  magic = ProtoField.uint16("orva_audio.magic", "Magic", base.HEX),
  reserved = ProtoField.bytes("orva_audio.reserved", "Reserved"),
  source = ProtoField.uint32("orva_audio.source", "Source id"),
  target = ProtoField.uint32("orva_audio.target", "Target id"),
  ptype = ProtoField.uint16("orva_audio.type", "Packet type", base.DEC, audio_type_names),
  data_length = ProtoField.uint16("orva_audio.data_length", "Length field"),
  payload_size = ProtoField.uint16("orva_audio.payload_size", "Payload size"),
  codec = ProtoField.string("orva_audio.codec", "Payload"),
  samples = ProtoField.uint16("orva_audio.samples", "Samples"),
  duration = ProtoField.float("orva_audio.duration_ms", "Duration (ms at 44.1 kHz)"),
  payload = ProtoField.bytes("orva_audio.payload", "Audio"),
  predictor_a = ProtoField.int16("orva_audio.end_predictor_a", "End predictor A"),
  predictor_b = ProtoField.int16("orva_audio.end_predictor_b", "End predictor B"),
  step_a = ProtoField.uint8("orva_audio.end_step_index_a", "End step index A"),
  step_b = ProtoField.uint8("orva_audio.end_step_index_b", "End step index B"),
  trailer = ProtoField.bytes("orva_audio.trailer", "Trailer"),
  tail = ProtoField.bytes("orva_audio.tail", "Tail"),
  exit = ProtoField.bool("orva_audio.exit", "Exit multicast"),
}
local afields = {}
for _, field in pairs(a) do
  afields[#afields + 1] = field
end
orva_audio.fields = afields

local ea = {
  bad_magic = ProtoExpert.new("orva_audio.bad_magic", "Wrong magic",
    expert.group.MALFORMED, expert.severity.ERROR),
  short = ProtoExpert.new("orva_audio.short", "Short datagram",
    expert.group.MALFORMED, expert.severity.WARN),
  long = ProtoExpert.new("orva_audio.long", "Datagram longer than its type",
    expert.group.PROTOCOL, expert.severity.NOTE),
  unknown_type = ProtoExpert.new("orva_audio.unknown_type", "Unknown packet type",
    expert.group.UNDECODED, expert.severity.WARN),
  exit = ProtoExpert.new("orva_audio.exit_info", "Exit multicast",
    expert.group.SEQUENCE, expert.severity.CHAT),
  bad_step = ProtoExpert.new("orva_audio.bad_step", "Step index outside 0 to 88",
    expert.group.PROTOCOL, expert.severity.WARN),
}
orva_audio.experts = { ea.bad_magic, ea.short, ea.long, ea.unknown_type, ea.exit, ea.bad_step }

local function dissect_audio(tvb, pinfo, tree)
  local real_len = tvb:len()
  pinfo.cols.protocol = "ORVA audio"
  local root = tree:add(orva_audio, tvb(), "ORVA Audio")

  if real_len < 2 or tvb(0, 2):le_uint() ~= MAGIC then
    root:add_proto_expert_info(ea.bad_magic, "Wrong magic: not an ORVA audio packet")
    if real_len >= 2 then
      root:add_le(a.magic, tvb(0, 2))
    end
    pinfo.cols.info = "Wrong magic"
    return real_len
  end

  local head = padded(tvb, HEADER_SIZE, "ORVA audio zero-padded")
  local ptype = head(14, 2):le_uint()
  local source = head(6, 4):le_uint()
  local target = head(10, 4):le_uint()

  local size
  if ptype == EXIT_MULTICAST then
    -- Two sizes exist; the datagram tells which one this is.
    size = (real_len > 540) and 1024 or 512
  elseif audio_types[ptype] then
    size = audio_types[ptype][1]
  end

  local total = size and (size + 28) or HEADER_SIZE
  local buf, was_short = padded(tvb, total, "ORVA audio zero-padded")
  if was_short and size then
    root:add_proto_expert_info(ea.short, string.format(
      "Short datagram: %d of %d bytes; the missing bytes read as zero", real_len, total))
  elseif was_short then
    root:add_proto_expert_info(ea.short, string.format(
      "Short datagram: %d bytes, shorter than the header", real_len))
  elseif size and real_len > total then
    root:add_proto_expert_info(ea.long, string.format(
      "Datagram of %d bytes; type %d is %d bytes long", real_len, ptype, total))
  end

  root:add_le(a.magic, buf(0, 2))
  root:add(a.reserved, buf(2, 4))
  add_id(root, a.source, buf(6, 4))
  if target == 1 and audio_types[ptype] then
    root:add_le(a.target, buf(10, 4)):append_text(" (broadcast stream)")
  else
    add_id(root, a.target, buf(10, 4))
  end
  local titem = root:add_le(a.ptype, buf(14, 2))
  root:add_le(a.data_length, buf(16, 2))

  if not size then
    titem:add_proto_expert_info(ea.unknown_type, string.format(
      "Packet type %d carries no audio; receivers ignore it", ptype))
    pinfo.cols.info = string.format("Unknown type %d, %d > %d", ptype, source, target)
    root:append_text(string.format(", unknown type %d", ptype))
    if real_len > HEADER_SIZE then
      root:add(a.payload, buf(HEADER_SIZE, real_len - HEADER_SIZE))
    end
    return real_len
  end

  root:add(a.payload_size, buf(14, 2), size):set_generated()

  if ptype == EXIT_MULTICAST then
    root:add(a.exit, buf(14, 2), true):set_generated()
    root:add_proto_expert_info(ea.exit, string.format(
      "Exit multicast: station %d leaves the group", target))
    root:add(a.payload, buf(HEADER_SIZE, size)):set_text(
      string.format("No audio (%d bytes)", size))
    root:add(a.trailer, buf(HEADER_SIZE + size, 10))
    pinfo.cols.info = string.format("Exit multicast, %d > %d (%d bytes)", source, target, size + 28)
    root:append_text(string.format(", exit multicast for station %d", target))
    return real_len
  end

  local info = audio_types[ptype]
  root:add(a.codec, buf(14, 2), info[2]):set_generated()
  root:add(a.samples, buf(14, 2), info[3]):set_generated()
  root:add(a.duration, buf(14, 2), info[3] * 1000 / 44100):set_generated()
  root:add(a.payload, buf(HEADER_SIZE, size))

  local t = HEADER_SIZE + size
  local adpcm = info[2]:find("ADPCM") ~= nil
  if adpcm then
    local state = root:add(a.trailer, buf(t, 6))
    state:set_text("ADPCM end state")
    state:add_le(a.predictor_a, buf(t, 2))
    state:add_le(a.predictor_b, buf(t + 2, 2))
    local sa = state:add_le(a.step_a, buf(t + 4, 1))
    local sb = state:add_le(a.step_b, buf(t + 5, 1))
    if buf(t + 4, 1):uint() > 88 then
      sa:add_proto_expert_info(ea.bad_step)
    end
    if buf(t + 5, 1):uint() > 88 then
      sb:add_proto_expert_info(ea.bad_step)
    end
  else
    root:add(a.trailer, buf(t, 6))
  end
  root:add(a.tail, buf(t + 6, 4))

  pinfo.cols.info = string.format("Type %d (%s), %d > %d", ptype, info[2], source, target)
  root:append_text(string.format(", type %d, %s", ptype, info[2]))
  return real_len
end

function orva_audio.dissector(tvb, pinfo, tree)
  return dissect_audio(tvb, pinfo, tree)
end

------------------------------------------------------------------------------
-- Registration

local udp_port = DissectorTable.get("udp.port")
udp_port:add(PORT_DEVICE, orva)
udp_port:add(PORT_CONTROLLER, orva)
udp_port:add(PORT_MULTICAST_AUDIO, orva_audio)
udp_port:add(PORT_INTERCOM_AUDIO, orva_audio)

-- Other ports (multicast groups whose port was configured differently):
-- claim a datagram only when its magic matches and its size or code fits.
local function heuristic(tvb, pinfo, tree)
  local len = tvb:len()
  if len < HEADER_SIZE or tvb(0, 2):le_uint() ~= MAGIC then
    return false
  end
  local kind = tvb(14, 2):le_uint()
  local audio = audio_types[kind]
  if (audio and len == audio[1] + 28) or
     (kind == EXIT_MULTICAST and (len == 1052 or len == 540)) then
    dissect_audio(tvb, pinfo, tree)
    return true
  end
  if len == COMMAND_SIZE or command_names[kind] then
    dissect_command(tvb, pinfo, tree)
    return true
  end
  return false
end
orva:register_heuristic("udp", heuristic)
