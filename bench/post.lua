-- wrk script of bench/run: every request is a keep-alive POST of the file
-- named by BENCH_BODY_FILE to the path of wrk's URL. With BENCH_STOP_AFTER=N
-- each thread stops after N replies (use one thread and one connection for
-- an exact count). At the end one line for the script to read:
--   RESULT requests=<n> seconds=<s> p50_us=<n> p99_us=<n> errors=<n> non2xx=<n>

local file = assert(io.open(assert(os.getenv("BENCH_BODY_FILE"), "BENCH_BODY_FILE is unset"), "rb"))
wrk.method = "POST"
wrk.body = file:read("*a")
file:close()
wrk.headers["Content-Type"] = "application/json"

local stopAfter = tonumber(os.getenv("BENCH_STOP_AFTER") or "0")
if stopAfter > 0 then
  local answered = 0
  function response(status, headers, body)
    answered = answered + 1
    if answered >= stopAfter then
      wrk.thread:stop()
    end
  end
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("RESULT requests=%d seconds=%.3f p50_us=%d p99_us=%d errors=%d non2xx=%d\n",
    summary.requests, summary.duration / 1e6, latency:percentile(50), latency:percentile(99),
    e.connect + e.read + e.write + e.timeout, e.status))
end
