import math


class Body:
    __slots__ = ("x", "y", "z", "vx", "vy", "vz", "mass")

    def __init__(self, x, y, z, vx, vy, vz, mass):
        self.x = x
        self.y = y
        self.z = z
        self.vx = vx
        self.vy = vy
        self.vz = vz
        self.mass = mass


def solar_mass():
    return 4.0 * math.pi * math.pi


def body(x, y, z, vx, vy, vz, mass):
    days = 365.24
    return Body(x, y, z, vx * days, vy * days, vz * days, mass * solar_mass())


def offset_momentum(bodies):
    mx = 0.0
    my = 0.0
    mz = 0.0
    for b in bodies:
        mx = mx + b.vx * b.mass
        my = my + b.vy * b.mass
        mz = mz + b.vz * b.mass
    bodies[0].vx = 0.0 - mx / solar_mass()
    bodies[0].vy = 0.0 - my / solar_mass()
    bodies[0].vz = 0.0 - mz / solar_mass()


def energy(bodies):
    e = 0.0
    n = len(bodies)
    for i in range(n):
        bi = bodies[i]
        e = e + 0.5 * bi.mass * (bi.vx * bi.vx + bi.vy * bi.vy + bi.vz * bi.vz)
        j = i + 1
        while j < n:
            bj = bodies[j]
            dx = bi.x - bj.x
            dy = bi.y - bj.y
            dz = bi.z - bj.z
            e = e - bi.mass * bj.mass / math.sqrt(dx * dx + dy * dy + dz * dz)
            j = j + 1
    return e


def advance(bodies, dt):
    n = len(bodies)
    for i in range(n):
        bi = bodies[i]
        j = i + 1
        while j < n:
            bj = bodies[j]
            dx = bi.x - bj.x
            dy = bi.y - bj.y
            dz = bi.z - bj.z
            d2 = dx * dx + dy * dy + dz * dz
            mag = dt / (d2 * math.sqrt(d2))
            bodies[i].vx = bodies[i].vx - dx * bj.mass * mag
            bodies[i].vy = bodies[i].vy - dy * bj.mass * mag
            bodies[i].vz = bodies[i].vz - dz * bj.mass * mag
            bodies[j].vx = bodies[j].vx + dx * bi.mass * mag
            bodies[j].vy = bodies[j].vy + dy * bi.mass * mag
            bodies[j].vz = bodies[j].vz + dz * bi.mass * mag
            j = j + 1
    for i in range(n):
        bodies[i].x = bodies[i].x + dt * bodies[i].vx
        bodies[i].y = bodies[i].y + dt * bodies[i].vy
        bodies[i].z = bodies[i].z + dt * bodies[i].vz


def main():
    bodies = [
        body(0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0),
        body(4.84143144246472090, -1.16032004402742839, -0.103622044471123109, 0.00166007664274403694, 0.00769901118419740425, -0.0000690460016972063023, 0.000954791938424326609),
        body(8.34336671824457987, 4.12479856412430479, -0.403523417114321381, -0.00276742510726862411, 0.00499852801234917238, 0.0000230417297573763929, 0.000285885980666130812),
        body(12.8943695621391310, -15.1111514016986312, -0.223307578892655734, 0.00296460137564761618, 0.00237847173959480950, -0.0000296589568540237556, 0.0000436624404335156298),
        body(15.3796971148509165, -25.9193146099879641, 0.179258772950371181, 0.00268067772490389322, 0.00162824170038242295, -0.0000951592254519715870, 0.0000515138902046611451),
    ]
    offset_momentum(bodies)
    print("%.9f" % energy(bodies))
    for _ in range(200000):
        advance(bodies, 0.01)
    print("%.9f" % energy(bodies))


main()
