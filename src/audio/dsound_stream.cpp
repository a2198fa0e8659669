// Sound streams: packet-fed mixer voices. Each stream is a 32-byte object in guest memory
// {method table, "TSRS", voice, reference count, slot} and a host slot that remembers where each
// queued packet's completed-size and status words are; the mixing thread writes them when the
// voice has played the packet.
#include <SDL2/SDL.h>

#include "audio/dsound_internal.h"
#include "kernel/memory/heap.h"

// Gives the game packet-fed streams by tying three things together: an object in guest memory, a
// host slot and a mixer voice. Creation claims all three, and later calls find the slot again from
// the guest address, which they check before use. Process records where a packet's result words
// are and queues its data; the mixer's completion callback later fills those words from the same
// record. The last Release flushes the voice before the slot and the guest object are given up,
// because the callback holds a pointer to the slot.
enum : uint32_t {
  STREAM_TAG = 4,
  STREAM_VOICE = 8,
  STREAM_COUNT = 12,
  STREAM_SLOT = 16,
  PACKET_PENDING = 0x8000000A,
  PACKET_FLUSHED = 0x80004004,
};

// Finds the host record of a guest stream address, or null. The tag and the mapped size are
// checked before the slot index is read from the object, and the index is checked before it is
// used.
template <int Program>
static DsoundStreamSlot *dsound_stream_slot_of(uint32_t stream) {
  if (!dsound_has_tag(stream + STREAM_TAG, "TSRS") || !guest_ptr(stream, DSOUND_OBJECT_BYTES)) return nullptr;
  uint32_t index = dsound_peek32(stream + STREAM_SLOT);
  if (index >= DSOUND_STREAM_SLOTS) return nullptr;
  DsoundStreamSlot *slot = &dsound_state[Program].streams[index];
  // The slot must point back at this object, so a copy of a stream's bytes at another address is
  // not taken for a stream.
  return slot->object == stream ? slot : nullptr;
}

// Voice 0 stands for no stream; the setters below test for it and still report success.
template <int Program>
static int32_t dsound_stream_voice_of(uint32_t stream) {
  DsoundStreamSlot *slot = dsound_stream_slot_of<Program>(stream);
  return slot ? slot->voice : 0;
}

// The mixer's completion of a stream packet (mixing thread with the mixer lock held, or the
// flushing thread). The addresses were checked when the packet was queued.
static void dsound_stream_packet_done(void *context, uint32_t packet_context, bool flushed) {
  // The context is the slot and the packet context is the ring position Process passed to the
  // mixer, so this reads the entry filled there.
  const DsoundPacketEntry &e = ((DsoundStreamSlot *)context)->entries[packet_context % MIXER_PACKET_RING];
  // A played packet reports its full size and status 0; a flushed one reports size 0 and
  // PACKET_FLUSHED, even if part of it was heard. An address of 0 means the game gave no usable
  // word.
  if (e.completed_address) guest_write32(e.completed_address, flushed ? 0 : e.size);
  if (e.status_address) guest_write32(e.status_address, flushed ? (uint32_t)PACKET_FLUSHED : 0u);
}

// A guest word's address when the whole word lies in guest memory, else 0.
static uint32_t dsound_checked_word(uint32_t va) { return va && guest_range_ok(va, 4) ? va : 0; }

// The description is six words, of which those from offset 4 on are read: packet limit, format,
// callback, callback context and mix bins. The out word is written only on success.
template <int Program>
void dsound_hook_create_stream(void) {
  DsoundState &s = dsound_state[Program];
  uint32_t description = dsound_arg(0), out = dsound_arg(1);
  if (!description || !out || !guest_ptr(description, 24) || !guest_ptr(out, 4))
    return dsound_return(2, DSOUND_INVALID_CALL);
  // Takes the first free slot; with all 32 in use the creation fails before any voice or memory is
  // taken.
  uint32_t index = 0;
  while (index < DSOUND_STREAM_SLOTS && s.streams[index].object) index++;
  if (index == DSOUND_STREAM_SLOTS) return dsound_return(2, DSOUND_OUT_OF_MEMORY);
  // A stream can be created before DirectSoundCreate has made its object, so the mixer is started
  // here in that case.
  if (!s.direct_sound) mixer_init();
  VoiceFormat f = dsound_voice_format(0, dsound_peek32(description + 8), dsound_peek32(description + 20), true);
  DsoundStreamSlot &slot = s.streams[index];
  // Clears the packet count and the entries left by an earlier stream in this slot.
  slot = DsoundStreamSlot{};
  int32_t voice = mixer_voice_create(&f);
  uint32_t object = voice ? dsound_guest_alloc_zeroed(DSOUND_OBJECT_BYTES) : 0;
  if (!object) {  // give back the voice this creation took; the slot stays free
    if (voice) mixer_voice_release(voice);
    return dsound_return(2, DSOUND_OUT_OF_MEMORY);
  }
  uint32_t max = dsound_peek32(description + 4);
  // Set only once both the voice and the object exist; from here on the slot counts as taken.
  slot.object = object;
  slot.voice = voice;
  // Clamps the limit to 1 up to the ring size: 0 becomes 1. A larger limit would let two queued
  // packets share one ring entry.
  slot.max_packets = max == 0 ? 1 : max > MIXER_PACKET_RING ? (uint32_t)MIXER_PACKET_RING : max;
  slot.callback = dsound_peek32(description + 12);
  slot.callback_context = dsound_peek32(description + 16);
  slot.unit_bytes = mixer_voice_block_bytes(voice);
  dsound_poke32(object, dsound_constants[Program].stream_methods);
  dsound_put_tag(object + STREAM_TAG, "TSRS");
  dsound_poke32(object + STREAM_VOICE, (uint32_t)voice);
  dsound_poke32(object + STREAM_COUNT, 1);
  // Lets later calls reach the host record directly, without searching the slots.
  dsound_poke32(object + STREAM_SLOT, index);
  // The slot lies in static storage, so the pointer the mixer keeps does not dangle. The callback
  // is set before any packet can be queued.
  mixer_voice_set_callback(voice, dsound_stream_packet_done, &slot);
  mixer_voice_play(voice, false);
  if (slot.callback) {
    static const char feature[] = "stream packet callbacks";
    dsound_not_implemented(Program, feature);
  }
  // Stored last, when the object is complete.
  dsound_poke32(out, object);
  SDL_Log("dsound: stream 0x%08x: %s %u ch %u Hz, %u packets", object, dsound_format_names[f.format],
          (unsigned)f.channels, (unsigned)f.sample_rate, slot.max_packets);
  dsound_return(2, DSOUND_OK);
}
DSOUND_INSTANTIATE(dsound_hook_create_stream)

template <int Program>
void dsound_hook_stream_Process(void) {
  uint32_t stream = dsound_arg(0), packet = dsound_arg(1);
  DsoundStreamSlot *slot = dsound_stream_slot_of<Program>(stream);
  // A packet is five words: data address, size, address of the completed-size word, address of the
  // status word, and event.
  if (!slot || !packet || !guest_ptr(packet, 20)) return dsound_return(3, DSOUND_INVALID_CALL);
  // A full queue refuses the packet before its status word or a ring entry is touched. The status
  // call makes the same comparison, so the game can ask first.
  if ((uint32_t)mixer_voice_queued(slot->voice) >= slot->max_packets) return dsound_return(3, DSOUND_INVALID_CALL);
  uint32_t n = slot->submitted++;
  // The entry is filled completely before the submit below, since the mixing thread may complete
  // the packet as soon as it is queued.
  DsoundPacketEntry &e = slot->entries[n % MIXER_PACKET_RING];
  uint32_t data = dsound_peek32(packet), size = dsound_peek32(packet + 4);
  e.size = size;
  // Checked now because the completion callback writes through these addresses without checking;
  // an unusable one becomes 0 and is skipped there.
  e.completed_address = dsound_checked_word(dsound_peek32(packet + 8));
  e.status_address = dsound_checked_word(dsound_peek32(packet + 12));
  e.event = dsound_peek32(packet + 16);
  if (e.event && !slot->callback) {
    static const char feature[] = "stream packet completion events";
    dsound_not_implemented(Program, feature);
  }
  dsound_poke32(e.completed_address, 0);
  // Must precede the submit: written afterwards, it could replace the result of a packet that had
  // already finished and leave it pending for good.
  dsound_poke32(e.status_address, PACKET_PENDING);
  if (!mixer_voice_submit(slot->voice, data, size, n % MIXER_PACKET_RING)) {
    // A refused packet gets no completion, so its status is settled here rather than left pending.
    dsound_poke32(e.status_address, PACKET_FLUSHED);
    return dsound_return(3, DSOUND_INVALID_CALL);
  }
  if (dsound_trace_enabled(Program)) SDL_Log("dsound: stream 0x%08x Process 0x%08x, %u bytes", stream, data, size);
  dsound_return(3, DSOUND_OK);
}
DSOUND_INSTANTIATE(dsound_hook_stream_Process)

template <int Program>
void dsound_hook_stream_add_ref(void) {
  uint32_t stream = dsound_arg(0), count = 0;
  // An address that is not a live stream returns 0 and is not written.
  if (dsound_stream_slot_of<Program>(stream)) {
    count = dsound_peek32(stream + STREAM_COUNT) + 1;
    dsound_poke32(stream + STREAM_COUNT, count);
  }
  dsound_return(1, count);
}
DSOUND_INSTANTIATE(dsound_hook_stream_add_ref)

template <int Program>
void dsound_hook_stream_release(void) {
  uint32_t stream = dsound_arg(0), count = 0;
  DsoundStreamSlot *slot = dsound_stream_slot_of<Program>(stream);
  // Only the step from 1 to 0 tears the stream down; a count already at 0 is left alone.
  if (slot && (count = dsound_peek32(stream + STREAM_COUNT)) != 0) {
    dsound_poke32(stream + STREAM_COUNT, --count);
    if (count == 0) {
      mixer_voice_flush(slot->voice);  // no completion runs after the slot is freed
      mixer_voice_release(slot->voice);
      // With the tag gone, a late call with this address fails the lookup. It must be written
      // while the memory still belongs to the stream.
      dsound_poke32(stream + STREAM_TAG, 0);
      slot->object = 0;
      xbox_GuestFree(stream);
    }
  }
  dsound_return(1, count);
}
DSOUND_INSTANTIATE(dsound_hook_stream_release)

template <int Program>
void dsound_hook_stream_get_info(void) {
  DsoundStreamSlot *slot = dsound_stream_slot_of<Program>(dsound_arg(0));
  uint8_t *info = slot ? (uint8_t *)guest_ptr(dsound_arg(1), 16) : nullptr;
  if (!info || !dsound_arg(1)) return dsound_return(2, DSOUND_INVALID_CALL);
  // The second word is the voice's block size, read once at creation.
  const uint32_t words[4] = {5, slot->unit_bytes, 0, 0};
  for (int i = 0; i < 4; i++) guest_store32(info + 4 * i, words[i]);
  dsound_return(2, DSOUND_OK);
}
DSOUND_INSTANTIATE(dsound_hook_stream_get_info)

template <int Program>
void dsound_hook_stream_check(void) {
  // Tells only whether the address is a live stream and changes nothing.
  dsound_return(1, dsound_stream_slot_of<Program>(dsound_arg(0)) ? DSOUND_OK : DSOUND_INVALID_CALL);
}
DSOUND_INSTANTIATE(dsound_hook_stream_check)

template <int Program>
void dsound_hook_stream_flush(void) {
  DsoundStreamSlot *slot = dsound_stream_slot_of<Program>(dsound_arg(0));
  // The slot, the voice and the reference count stay, so the stream can take new packets
  // afterwards.
  if (slot) mixer_voice_flush(slot->voice);
  dsound_return(1, slot ? DSOUND_OK : DSOUND_INVALID_CALL);
}
DSOUND_INSTANTIATE(dsound_hook_stream_flush)

template <int Program>
void dsound_hook_stream_get_status(void) {
  DsoundStreamSlot *slot = dsound_stream_slot_of<Program>(dsound_arg(0));
  if (!slot) return dsound_return(2, DSOUND_INVALID_CALL);
  // 1 when Process has room for another packet, else 0: with a limit of 2, one queued packet gives
  // 1 and two give 0.
  dsound_poke32(dsound_arg(1), (uint32_t)mixer_voice_queued(slot->voice) < slot->max_packets ? 1u : 0u);
  dsound_return(2, DSOUND_OK);
}
DSOUND_INSTANTIATE(dsound_hook_stream_get_status)

template <int Program>
void dsound_hook_stream_SetVolume(void) {
  uint32_t stream = dsound_arg(0);
  // The stack word is taken as signed: 0xFFFFFC18 is -1000.
  int32_t mb = (int32_t)dsound_arg(1);
  if (int32_t voice = dsound_stream_voice_of<Program>(stream)) mixer_voice_set_volume(voice, mb);
  if (dsound_trace_enabled(Program)) SDL_Log("dsound: stream SetVolume 0x%08x %d", stream, mb);
  dsound_return(2, DSOUND_OK);
}
DSOUND_INSTANTIATE(dsound_hook_stream_SetVolume)

template <int Program>
void dsound_hook_stream_SetHeadroom(void) {
  uint32_t stream = dsound_arg(0), headroom = dsound_arg(1);
  if (int32_t voice = dsound_stream_voice_of<Program>(stream)) mixer_voice_set_headroom(voice, (int32_t)headroom);
  if (dsound_trace_enabled(Program)) SDL_Log("dsound: stream SetHeadroom 0x%08x %u", stream, headroom);
  dsound_return(2, DSOUND_OK);
}
DSOUND_INSTANTIATE(dsound_hook_stream_SetHeadroom)

template <int Program>
void dsound_hook_stream_set_frequency(void) {
  if (int32_t voice = dsound_stream_voice_of<Program>(dsound_arg(0))) mixer_voice_set_frequency(voice, dsound_arg(1));
  dsound_return(2, DSOUND_OK);
}
DSOUND_INSTANTIATE(dsound_hook_stream_set_frequency)

template <int Program>
void dsound_hook_stream_set_mix_bins(void) {
  uint32_t stream = dsound_arg(0);
  MixerBinPair pairs[MIXER_MAX_PAIRS];
  // The routed pairs are handed back in a local array that is not needed further here.
  dsound_route(dsound_stream_voice_of<Program>(stream), stream, dsound_arg(1), dsound_trace_enabled(Program), pairs);
  dsound_return(2, DSOUND_OK);
}
DSOUND_INSTANTIATE(dsound_hook_stream_set_mix_bins)

template <int Program>
void dsound_hook_stream_pause(void) {
  dsound_voice_pause(dsound_stream_voice_of<Program>(dsound_arg(0)), dsound_arg(1));
  dsound_return(2, DSOUND_OK);
}
DSOUND_INSTANTIATE(dsound_hook_stream_pause)

template <int Program>
void dsound_hook_stream_SetI3DL2Source(void) {
  const uint32_t stream = dsound_arg(0);
  dsound_i3dl2_source(Program, "stream SetI3DL2Source", stream, dsound_arg(1), dsound_stream_voice_of<Program>(stream));
  // The third argument is not read but must still be popped: ESP moves by 16, the return address
  // and three words.
  dsound_return(3, DSOUND_OK);
}
DSOUND_INSTANTIATE(dsound_hook_stream_SetI3DL2Source)
