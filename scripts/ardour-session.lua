-- Run by scripts/ardour-check.sh through Ardour's Lua tool:
--   ardour7-lua scripts/ardour-session.lua SESSION_FOLDER NAME [PARAMETER=VALUE ...]
-- Makes a new 48 kHz session with one stereo track "Spur" that holds ORVELKAM (VST3),
-- lists the plug-in's parameters as Ardour sees them, sets the given ones (plain values,
-- the German names as Ardour lists them), lets the engine run a few cycles so that the
-- plug-in's own state holds the values too, and saves the session.
-- Prints one "param" line per parameter and one "set" line per value set, tab-separated.
-- On any failure it prints a line starting with "FAILED:" and exits non-zero.

local folder, name = arg[1], arg[2]

local function fail(why)
  print("FAILED: " .. why)
  if Session then close_session() end
  os.exit(1)
end

if not folder or not name then fail("usage: ardour-session.lua SESSION_FOLDER NAME [PARAMETER=VALUE ...]") end

if not create_session(folder, name, 48000) then fail("Ardour cannot create the session " .. folder) end

local tracks = Session:new_audio_track(2, 2, nil, 1, "Spur", ARDOUR.PresentationInfo.max_order,
                                       ARDOUR.TrackMode.Normal, true)
if tracks:size() ~= 1 then fail("Ardour made no audio track") end
local track = tracks:front()

-- Ardour lists only what its VST3 scanner put into the cache below XDG_CACHE_HOME.
local proc = ARDOUR.LuaAPI.new_plugin(Session, "ORVELKAM", ARDOUR.PluginType.VST3, "")
if proc:isnil() then fail("Ardour does not know the VST3 plug-in ORVELKAM (was the scanner run with this HOME?)") end
if track:add_processor_by_index(proc, 0, nil, true) ~= 0 then fail("Ardour cannot put ORVELKAM on the track") end
local plugin = proc:to_insert():plugin(0)

local function yesno(b) return b and "1" or "0" end

-- index, name, lower, upper, default, toggled, integer steps, enumeration, current value
local index_of = {}
for i = 0, plugin:parameter_count() - 1 do
  local _, ref = plugin:get_parameter_descriptor(i, ARDOUR.ParameterDescriptor())
  local d = ref[2]
  local label = plugin:parameter_label(i)
  index_of[label] = i
  print(string.format("param\t%d\t%s\t%.9g\t%.9g\t%.9g\t%s\t%s\t%s\t%.9g", i, label, d.lower, d.upper, d.normal,
                      yesno(d.toggled), yesno(d.integer_step), yesno(d.enumeration),
                      ARDOUR.LuaAPI.get_processor_param(proc, i, true)))
end

for k = 3, #arg do
  local label, value = arg[k]:match("^(.-)=(.*)$")
  local i = label and index_of[label]
  if not i then fail("ORVELKAM in Ardour has no parameter for '" .. arg[k] .. "'") end
  if not ARDOUR.LuaAPI.set_processor_param(proc, i, tonumber(value)) then
    fail("Ardour refuses " .. arg[k] .. " (outside the parameter's range?)")
  end
end

-- The values reach the plug-in in its next process call: wait for a few, so that the
-- state Ardour saves from the plug-in holds them as well as Ardour's own copy does.
if not ARDOUR.LuaAPI.wait_for_process_callback(8, 5000) then fail("Ardour's engine does not run") end

for k = 3, #arg do
  local label = arg[k]:match("^(.-)=")
  print(string.format("set\t%s\t%.9g", label, ARDOUR.LuaAPI.get_processor_param(proc, index_of[label], true)))
end

if Session:save_state("", false, false, false, false, false) ~= 0 then fail("Ardour cannot save the session") end
close_session()
