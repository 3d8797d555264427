-- Rotates 4 MiB ranges over a file for wrk. Environment: RANGES (how many
-- ranges the file holds), CHUNK (bytes), STYLE ("stowd" sends stowd's
-- headers, "nginx" a standard Range header), FILE_PATH_B64, IV_B64, TOKEN,
-- ENCODING (x-accept-encoding, may be empty).
local ranges = tonumber(os.getenv("RANGES"))
local chunk = tonumber(os.getenv("CHUNK"))
local style = os.getenv("STYLE")
local counter = 0

function setup(thread)
  thread:set("offset", counter * 7919)
  counter = counter + 1
end

function init(args)
  n = offset or 0
end

function request()
  local i = n % ranges
  n = n + 1
  local value = string.format("bytes=%d-%d", i * chunk, (i + 1) * chunk - 1)
  local headers = {}
  if style == "stowd" then
    headers["x-file-path"] = os.getenv("FILE_PATH_B64")
    headers["X-Initialization-Vector"] = os.getenv("IV_B64")
    headers["X-Box-Api-Token"] = os.getenv("TOKEN")
    headers["range"] = value
    local enc = os.getenv("ENCODING")
    if enc and enc ~= "" then headers["x-accept-encoding"] = enc end
  else
    headers["Range"] = value
  end
  return wrk.format("GET", nil, headers)
end
