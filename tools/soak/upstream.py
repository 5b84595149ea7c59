"""The soak's upstream server, run in a child process of its own so the
clients' event loop and the server's never slow each other down. One
listening socket serves both kinds of connection (see protocol.py).
"""

import asyncio
import os
import signal
import socket

import pattern
import protocol


async def _echo(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
    while data := await reader.read(65536):
        writer.write(data)
        await writer.drain()


async def _answer(reader: asyncio.StreamReader, writer: asyncio.StreamWriter, magic: bytes) -> None:
    while True:
        head = magic + await reader.readexactly(protocol.REQUEST.size - len(magic))
        magic, seq, req_len, resp_len = protocol.REQUEST.unpack(head)
        if magic != protocol.REQUEST_MAGIC or max(req_len, resp_len) > protocol.MAX_BODY:
            return  # closing tells the client more than any answer could
        body = await reader.readexactly(req_len)
        bad = pattern.count_differences(body, protocol.request_body(seq, req_len))
        writer.write(protocol.response(seq, resp_len, bad))
        await writer.drain()
        try:
            magic = await reader.readexactly(len(protocol.REQUEST_MAGIC))
        except asyncio.IncompleteReadError:
            return  # the client ended the connection between requests (or cut one)


async def _serve_one(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
    try:
        magic = await reader.readexactly(len(protocol.ECHO_MAGIC))
        if magic == protocol.ECHO_MAGIC:
            await _echo(reader, writer)
        else:
            await _answer(reader, writer, magic)
    except (ConnectionError, asyncio.IncompleteReadError):
        pass  # the client sees the cut and counts it
    finally:
        writer.close()


async def _serve(sock: socket.socket, parent_pipe: int) -> None:
    loop = asyncio.get_running_loop()
    gone = loop.create_future()
    # The parent holds the pipe's other end: end of file means it has gone,
    # however it ended, and the server must not outlive it.
    loop.add_reader(parent_pipe, lambda: gone.done() or gone.set_result(None))
    server = await asyncio.start_server(_serve_one, sock=sock, backlog=1024)
    async with server:
        await gone


def start(sock: socket.socket) -> int:
    """Forks a child that serves on sock (listening) until this process ends
    or kills it; returns the child's pid. Call before any thread or event
    loop exists; the caller keeps no use of sock."""
    read_end, write_end = os.pipe()
    os.set_inheritable(write_end, False)
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            os.close(write_end)
            # Ctrl-C reaches the whole process group; the parent decides
            # when the server stops.
            signal.signal(signal.SIGINT, signal.SIG_IGN)
            signal.signal(signal.SIGTERM, signal.SIG_DFL)
            asyncio.run(_serve(sock, read_end))
        except BaseException:  # noqa: BLE001 - a child must never return into the parent's code
            code = 1
        os._exit(code)
    os.close(read_end)
    sock.close()
    return pid
