# The README's commands: `make` builds, `make run` starts the shell, `make test` runs every test.
BUILD ?= build
GENERATOR := $(if $(shell command -v ninja),-G Ninja,)
DEMO_ROOT := $(BUILD)/demo-root
JOBS := $(shell nproc 2>/dev/null || echo 2)

.PHONY: all run test bench soak clean
SECONDS ?= 60

all: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo

# The demo root is copied once; what the shell changes in it stays between runs.
run: all
	@test -d $(DEMO_ROOT) || cp -R rootfs $(DEMO_ROOT)
	$(BUILD)/hostkernel --root $(DEMO_ROOT) $(BUILD)/sh

test: all
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Random console lines and kernel faults against the shell, for SECONDS seconds.
soak: all
	$(BUILD)/tests/soak --seconds $(SECONDS)

# Per-trap cost and end-to-end speed; the figures are in the README.
bench: all
	$(BUILD)/bench/trap_bench
	bench/e2e_bench.sh $(BUILD)

clean:
	rm -rf $(BUILD)
