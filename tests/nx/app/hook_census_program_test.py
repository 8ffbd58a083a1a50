#!/usr/bin/env python3
"""The hook census of the program as linked: Vorelin.exe runs the built-in
sample with NX_HOOK_CENSUS, and every hook its folders entered must be set
once the sample has run, except those the program's list says wait for a
subsystem not built yet. Then the headers: every setter a runtime header
declares and every hook struct it defines must be in that census, or be
named below as no hook (state, data, a test seam whose null keeps the real
behaviour), so that a new hook cannot stay out of the census unnoticed.
Last, the same scan over a planted header must catch its planted setter.

Usage: hook_census_program_test.py SAMPLE_DIR SOURCE_DIR WINE_EXEC
(run under tools/with-wine: WINEPREFIX and the server are set)."""

import os
import re
import shutil
import subprocess
import sys
import tempfile

# Declared in the headers, and no hook: what each one is.
NOT_HOOKS = {
    # state and data
    "set_ui_modal_flags": "settings state",
    "set_front_end_descriptor_seam": "a test seam whose null keeps the real behaviour",
    "set_graphics_targets": "the stub region's bounds",
    "set_thread_name": "a platform call",
    "add_pre_exit_hook": "a list each unit adds to",
    "set_host_event_for_handle": "handle table state",
    "set_main_guest_thread_handle": "handle table state",
    "set_dev_menu_mode": "start-up state",
    "set_checkpoint_error": "the checkpoint package's error text",
    "set_start_status": "a start request's state and text",
    "set_start_serial_for_test": "test seam",
    "set_dev_clock_for_test": "test seam",
    "set_picker_surroundings_for_test": "test seam",
    "set_begin_operations_for_test": "test seam",
    "set_script_pacing_inputs": "test and probe seam: null keeps the real frame inputs",
    "set_write_back_all_stagings": "a switch's value",
    "add_command_memory": "command buffer state",
    "add_control_memory": "command buffer state",
    "set_copy_row_stride": "command buffer state",
    "set_copy_image_stride": "command buffer state",
    "set_dynamic_depth_stencil": "records Vulkan state",
    "set_dynamic_state": "records Vulkan state",
    "add_dump_image": "a function the wiring hands on",
    "set_trace_draw_number": "trace state",
    "set_ui_busy": "pacing state",
    "set_motion_subject": "per-thread state",
    "set_presentation_flag_for_testing": "test seam",
    "set_sequence_counter_for_testing": "test seam",
    "set_services_for_testing": "test seam",
    "set_replay_stamps_for_testing": "test seam",
    "set_rigid_full_path_for_testing": "test seam",
    "add_rigid_shader_keys": "data: the game's shader keys extend the built-in ones",
    "add_chain_mesh_rows": "data: the game's chain meshes extend the built-in rows",
    "add_rigid_trace_keys": "data: the game's traced shaders extend the built-in ones",
    "set_rigid_trace_cap_for_testing": "test seam",
    "add_puzzle_geometry_rows": "data: the game's puzzle meshes extend the built-in rows",
    "set_traced_instance_geometry_for_testing": "test seam",
    "set_gate_inputs_for_testing": "test seam",
    "set_gpu_idle_wait_for_testing": "test seam",
    "set_render_targets": "a function of the replay",
    "set_s_register": "register access",
    "set_d_register": "register access",
    "set_thread_replay_marks": "per-thread state",
    "set_device_samples_bc": "a device fact",
    "add_image_purge": "a list each image cache adds to",
    "set_janitor_flag": "a flag word's store",
    "set_replayed_mark": "replay state",
    "add_texture_registration": "texture state",
    "add_slot_copy": "texture state",
    "set_astc_policy": "a device fact",
    "add_batch_candidate": "data",
    "set_program_shaders": "an entry's body",
    "set_support_buffer_viewport": "a function",
    "set_completed_serial": "submission state",
    "add_submit_ticks": "submission state",
    "set_upload_ring": "the ring the asynchronous submit runs",
    "set_prompt_artwork_entries": "data (empty: the game's table)",
    "set_voice_cut_records": "data (empty: the game's table)",
    "add_prompt_slot": "a function",
    "set_display_confirmation": "window state",
    "set_map_field": "a controls edit",
    "set_attachment": "model binding state",
    "set_binding_data": "model binding state",
    # members of a hook struct the census counts under another setter
    "set_image_lease_hooks": "GpuImageHooks members",
    "set_image_pass_end_hook": "GpuImageHooks members",
    "set_msaa_release_hook": "GpuImageHooks members",
    "set_astc_decode_note_hook": "GpuImageHooks members",
    "set_image_profile_mark_hook": "GpuImageHooks members",
    "set_submission_stage_hooks": "SubmissionStageHooks members",
    # test seams: null keeps the real behaviour
    "set_overlay_picker_drawing": "the picker's whole work, for the present pass's test",
    "set_overlay_pointer_for_test": "test seam",
    "set_movie_frame_seam": "the movie stand-in's answers",
    "set_skin_palette_observer": "the palette memo stand-in's observer",
    "set_cpu_dispatch_services": "the CPU skinning stand-in's answers",
    "set_recognised_skin_programs_for_testing": "test seam",
    "set_recognised_vertex_keys_for_testing": "test seam",
    "set_native_vertex_range_mode_for_testing": "test and benchmark seam",
    "set_skin_dispatch_switches_for_testing": "test seam",
    "set_recognised_morph_programs_for_testing": "test seam",
    "set_morph_modes_for_testing": "test seam",
    "set_vector_finite_scan_for_testing": "test seam",
    "set_range_call_observer": "an observer",
    "set_msaa_companion_bytes": "a test's size",
    "set_replay_image_source": "null: the textures' own images",
    "set_tower_packet_seam": "a test's packet",
    "set_material_image_stage": "null: the image gather",
    "set_stream_memo": "a test's switch",
    "set_storage_source_test_seam": "a test's source",
    "set_material_memo_test_seam": "a test's memo hit",
    "set_program_shaders_source": "null: the program records",
    "set_render_log_sink": "null: standard error",
    "set_present_frame_seams": "null: the platform's answers",
    "set_present_pacing_hooks": "null members: the real ones",
    "set_present_pass_seams": "null: the real answers",
    "set_driver_getters": "null: the guest driver's getters",
    "set_texel_write_recognizer": "null: the prompt artwork recognition",
    "set_movie_rate_source": "null: the setting",
    "set_texture_clock": "null: the performance counter",
    "add_write_watch_answer": "a test's answer",
    "set_shader_scope_test": "a test's test",
    "set_layout_device_facts": "a test's device",
    "set_graphics_pipeline_request": "null: GetGraphicsPipeline",
    "set_compatibility_pipeline_memo": "a test's switch",
    "set_memo_matcher": "a test's matcher",
    "set_template_hooks": "null members: the defaults",
    "set_replay_pipeline_creator": "null: the real creation",
    "set_window_handle_source": "tests: no window; the default is the game window",
    "set_instance_proc_override": "a test's loader",
    "set_cmd_record_hook": "a test's recorder",
    "set_prompt_art_decoder": "null: the BC3 decoder",
    "set_audio_engine_create_for_testing": "test seam",
    "set_audio_clock_for_testing": "test seam",
    "set_caption_reader_for_testing": "test seam",
    "set_clock_for_testing": "test seam",
    "set_foreground_for_testing": "test seam",
    "set_screen_numbers_for_testing": "test seam",
    "set_raw_input_source_for_testing": "test seam",
    "set_tick_clock_for_testing": "test seam",
    "set_wgi_statics_for_testing": "test seam",
    "set_xinput_procs_for_testing": "test seam",
    "set_swapchain_waits_for_testing": "test seam",
    "add_memo_output": "the skin-output memo's state: records one output",
    "set_memo_switches_for_testing": "test seam",
    "set_async_cpu_skin_for_testing": "test seam",
    "set_async_skin_worker_seam": "a test seam whose null keeps the real behaviour",
    "set_async_skin_join_seam": "a test seam whose null keeps the real behaviour",
    "set_async_skin_capture_seam": "a test seam whose null keeps the real behaviour",
    "set_skin_b_source_digests_for_testing": "test seam: synthetic skin sources' digests",
    # structs
    "UniformSource": "data",
    "StorageSlotSource": "data",
    "ShaderMaterialSource": "data",
    "SwizzleSource": "data",
    "AstcPolicy": "data",
    "ReplayImageSource": "test seam",
    "PresentFrameSeams": "test seam",
    "PresentPacingHooks": "test seam",
    "PresentPassSeams": "test seam",
    "DriverGetters": "test seam",
    "TemplateHooks": "test seam",
    "MovieFrameSeam": "test seam",
    "CpuDispatchServices": "test seam",
    "RingSeam": "a ring's own system calls, handed to it when it is made",
    "CpuSetCalls": "the system calls handed to prefer_performance_cores as its argument",
    "TweenbridgeCalls": "the bridge's bound exports, handed to each interpolation job run",
    "ObjectHistoryHooks": "counted whole, as set_object_history_hooks",
    "AudioVoiceHooks": "counted whole, as set_audio_voice_hooks",
}

SETTER = re.compile(r"^(?:inline\s+)?(?:[\w:<>*&]+\s+)+?((?:set|add)_[a-z0-9_]+)\(", re.M)
HOOK_STRUCT = re.compile(
    r"^struct (\w+(?:Hooks|Seams?|Services|Calls|Writers|Getters|Source|Policy))\b", re.M)
LINE = re.compile(r"^hook census: (\S+) (\S+)(?: (\w+)\.(\w+))?: (.*)$")


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def declared(root):
    """Setters and hook structs of the runtime headers under root, each with
    the header that declares it."""
    found = {}
    for folder, _, files in os.walk(os.path.join(root, "nx")):
        for name in files:
            if not name.endswith(".h"):
                continue
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8") as f:
                text = f.read()
            for pattern in (SETTER, HOOK_STRUCT):
                for m in pattern.finditer(text):
                    found.setdefault(m.group(1), os.path.relpath(path, root))
    return found


def uncounted(found, setters, types):
    return sorted(f"{name} ({where})" for name, where in found.items()
                  if name not in setters and name not in types and name not in NOT_HOOKS)


def census_of(sample_dir, wine_exec):
    with tempfile.TemporaryDirectory(prefix="vorelin-census-") as work:
        shutil.copy(os.path.join(sample_dir, "Vorelin.exe"), work)
        shutil.copytree(os.path.join(sample_dir, "assets"), os.path.join(work, "assets"))
        local = os.path.join(work, "local")
        os.makedirs(local)
        env = dict(os.environ)
        env.update({"NX_HEADLESS": "1", "NX_HOOK_CENSUS": "1",
                    "LOCALAPPDATA": "Z:" + local.replace("/", "\\")})
        # By its path: a bare name is looked for beside the launcher first.
        program = "Z:" + os.path.join(work, "Vorelin.exe").replace("/", "\\")
        try:
            run = subprocess.run([wine_exec, program], cwd=work, env=env,
                                 capture_output=True, text=True, errors="replace", timeout=240)
        except subprocess.TimeoutExpired:
            fail("the sample did not end")
    output = run.stdout + run.stderr
    if run.returncode != 0:
        fail(f"the sample ended with status {run.returncode}:\n{output}")
    return [line for line in output.splitlines() if line.startswith("hook census: ")]


def main():
    if len(sys.argv) != 4:
        fail(__doc__)
    sample_dir, source_dir, wine_exec = sys.argv[1:]

    lines = census_of(sample_dir, wine_exec)
    if not lines:
        fail("the program printed no census")
    summary = lines[-1]
    m = re.match(r"hook census: (\d+) hooks: (\d+) set, (\d+) default, (\d+) waiting, "
                 r"(\d+) unset, (\d+) stale$", summary)
    if not m:
        fail("no summary line: " + summary)
    hooks, unset, stale = int(m.group(1)), int(m.group(5)), int(m.group(6))
    setters, types, bad = set(), set(), []
    for line in lines[:-1]:
        parsed = LINE.match(line)
        status = parsed.group(5) if parsed else ""
        if status not in ("set", "default", "off") and not status.startswith("waits for "):
            bad.append(line)
        if parsed:
            setters.add(parsed.group(2))
            if parsed.group(3):
                types.add(parsed.group(3))
    if unset or stale or bad:
        fail("hooks left empty, or a stale list line:\n" + "\n".join(bad) + "\n" + summary)
    if hooks < 100 or len(setters) < 50:
        fail(f"a census of {hooks} hooks and {len(setters)} setters is too small:\n" + summary)

    missing = uncounted(declared(source_dir), setters, types)
    if missing:
        fail("declared in a header, but neither in the program's census nor named as no "
             "hook:\n" + "\n".join(missing))
    stale_names = sorted(n for n in NOT_HOOKS if n not in declared(source_dir))
    if stale_names:
        fail("named as no hook, but no header declares it: " + ", ".join(stale_names))

    # The scan itself: a planted header's setter and hook struct are caught.
    with tempfile.TemporaryDirectory(prefix="vorelin-census-scan-") as planted:
        os.makedirs(os.path.join(planted, "nx", "planted"))
        with open(os.path.join(planted, "nx", "planted", "planted.h"), "w") as f:
            f.write("struct PlantedHooks {\n    void (*run)();\n};\n"
                    "void set_planted_hooks(const PlantedHooks& hooks);\n"
                    "inline void set_planted_inline(int (*f)()) {}\n"
                    "class Box {\n    void set_member(int);\n};\n")
        caught = uncounted(declared(planted), setters, types)
        want = ["PlantedHooks (nx/planted/planted.h)",
                "set_planted_hooks (nx/planted/planted.h)",
                "set_planted_inline (nx/planted/planted.h)"]
        if caught != want:
            fail(f"the scan of a planted header found {caught}, not {want}")

    print(summary)
    print("PASS")


if __name__ == "__main__":
    main()
