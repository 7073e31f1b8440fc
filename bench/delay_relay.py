#!/usr/bin/env python3
"""A TCP relay that holds every chunk a fixed time before passing it on, in
both directions: a round trip through it costs twice that time. It stands in
for netem, which this machine's kernel lacks.

Usage: delay_relay.py LISTEN_PORT TARGET_HOST TARGET_PORT DELAY_MS [LISTEN_HOST]
Prints "ready" on standard output once it listens. Chunks keep their order
and are pipelined: a chunk waits its own DELAY_MS, not behind the wait of the
one before it. An end of file is passed on after the data before it; a reset
closes both sides.
"""
import asyncio
import sys
import time


async def pump(reader, writer, delay):
    q = asyncio.Queue()

    async def read():
        try:
            while True:
                data = await reader.read(65536)
                q.put_nowait((time.monotonic() + delay, data))
                if not data:
                    return
        except (ConnectionError, OSError):
            q.put_nowait((0.0, None))

    async def write():
        try:
            while True:
                due, data = await q.get()
                if data is None:  # reset: close at once
                    break
                wait = due - time.monotonic()
                if wait > 0:
                    await asyncio.sleep(wait)
                if not data:
                    if writer.can_write_eof():
                        writer.write_eof()
                    return
                writer.write(data)
                await writer.drain()
        except (ConnectionError, OSError):
            pass
        writer.close()

    await asyncio.gather(read(), write())


async def main():
    lport, host, tport, ms = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    lhost = sys.argv[5] if len(sys.argv) > 5 else "127.0.0.1"
    delay = ms / 1000.0

    async def serve(cr, cw):
        try:
            sr, sw = await asyncio.open_connection(host, tport)
        except OSError:
            cw.close()
            return
        try:
            await asyncio.gather(pump(cr, sw, delay), pump(sr, cw, delay))
        finally:
            sw.close()
            cw.close()

    server = await asyncio.start_server(serve, lhost, lport, backlog=4096)
    print("ready", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
