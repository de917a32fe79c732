# Holds a shared, preemptible lease on card 0 the way a process of another framework
# would, and ignores SIGTERM, so that only SIGKILL ends it.
import fcntl
import os
import signal
import socket
import time

signal.signal(signal.SIGTERM, signal.SIG_IGN)
state = os.environ["LUMBRA_DIR"]
os.makedirs(os.path.join(state, "0.holders"), exist_ok=True)
lock = open(os.path.join(state, "0.lock"), "a+")
fcntl.flock(lock, fcntl.LOCK_SH)
with open(os.path.join(state, "0.holders", "%d.json" % os.getpid()), "w") as f:
    f.write('{"label":"py","framework":"other","pid":%d,"host":"%s","preemptible":true}\n'
            % (os.getpid(), socket.gethostname()))
print("holding", flush=True)
time.sleep(1000)
