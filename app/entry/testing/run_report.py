"""Asking the running program for its run report: SIGUSR2 makes it write the report (by a rename).

Signals of one kind do not queue: one that comes while the program is still answering the last
may be taken as part of that one, and no report of its own follows (a quick second ask after a
report was seen went unanswered for half a minute under a loaded machine). So the report is
removed first and the ask is repeated each second until a new report is there: any report then
present was written after the first ask. `asks` tells how many it took, for the record: more than
one means an ask went unanswered."""
import json
import os
import signal
import time

ASK_AGAIN_AFTER = 1.0


class Ask:
    def __init__(self, pid, path):
        self.pid = pid
        self.path = path
        self.next_ask = 0.0
        self.asks = 0
        try:
            os.remove(path)
        except FileNotFoundError:
            pass

    def written(self):
        """True once a report written after the first ask is there; asks (again) when due. A
        program that has ended is not asked: whoever waits tells that from its process."""
        if os.path.exists(self.path):
            return True
        now = time.monotonic()
        if now >= self.next_ask:
            self.next_ask = now + ASK_AGAIN_AFTER
            self.asks += 1
            try:
                os.kill(self.pid, signal.SIGUSR2)
            except ProcessLookupError:
                pass
        return False

    def read(self):
        with open(self.path, encoding="utf-8") as f:
            return json.load(f)
