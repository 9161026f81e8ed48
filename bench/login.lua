-- wrk script: POST /v1/user/auth/login with the bench user's credentials (from the environment).
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"Username":"' .. os.getenv("BENCH_LOGIN_USER") .. '","Password":"' .. os.getenv("BENCH_LOGIN_PASSWORD_B64") .. '"}'
