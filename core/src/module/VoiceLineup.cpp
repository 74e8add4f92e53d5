// The gear voices the program ships: named pieces of gear over the core modules, in the
// order the module menus offer them. Appended to the built-in voice list during static
// initialisation; the registry turns each into a module type once the built-in modules
// are registered.

#include <iterator>
#include <span>
#include <string_view>
#include <vector>

#include "kv/module/Voice.h"

namespace kv {
namespace {

// Every row's texts and arrays are static: the voices, their definitions and every
// instance view them for the whole run.
constexpr std::string_view hushTags[] = {"gate", "noise", "dynamics"};
// Each row names a parameter of the base module, here core.dynamics.gate, by its exact id.
// voiceFactory refuses the whole voice, returning a factory with no create function, if one id is
// not found or one value lies outside that parameter's range, so a renamed parameter or a narrowed
// range in the base has to be followed here.
constexpr VoiceSetting hushSettings[] = {{"threshold", -60.0f}, {"release", 150.0f}};
constexpr std::string_view squishTags[] = {"compressor", "sustain", "dynamics"};
// Rows without a third field stay adjustable: -30, 6, 10 and 9 become the values the voice starts
// at and also the defaults of those four parameters. Parameters of the compressor that have no row
// keep what the base gave them.
constexpr VoiceSetting squishSettings[] = {
    {"threshold", -30.0f}, {"ratio", 6.0f}, {"attack", 10.0f}, {"makeup", 9.0f}};
constexpr std::string_view liftTags[] = {"boost", "clean", "level"};
// The number is in the parameter's own units, not a 0 to 1 position: apply passes it through
// snapAndClamp and setValue, so the base's mapping plays no part.
constexpr VoiceSetting liftSettings[] = {{"boost", 6.5f}};
constexpr std::string_view honeyTags[] = {"overdrive", "warm", "mid"};
// The third field makes the setting fixed. apply first unlocks the parameter, stores 0, moves the
// ramp there, and only then hides it, turns automation off and sets the lock, because setValue
// ignores a new value while fixed is set. Drive has no such mark, so the player can still turn it
// from 5.5.
constexpr VoiceSetting honeySettings[] = {{"voice", 0.0f, true}, {"drive", 5.5f}};
constexpr std::string_view haloTags[] = {"overdrive", "transparent", "clear"};
// Shares core.drive.overdrive with Honey; the fixed voice, 1 here against 0 there, is what keeps
// the two apart, since drive can be turned to the same place on both.
constexpr VoiceSetting haloSettings[] = {{"voice", 1.0f, true}, {"drive", 4.5f}};
constexpr std::string_view gravelTags[] = {"distortion", "gritty", "filter"};
constexpr VoiceSetting gravelSettings[] = {{"drive", 7.0f}, {"tone", 4.0f}};
constexpr std::string_view buzzsawTags[] = {"distortion", "high gain", "metal"};
// Built on core.amp.tube rather than a drive module, which is why its entry in addLineup passes
// the category "drive"; left empty, it would take the base's category. The twelve voices over this
// base each fix a different voicing from 0 to 11. A new meaning for one of those numbers in the
// base would change the voice without a report, because the value would still be in range.
constexpr VoiceSetting buzzsawSettings[] = {
    {"voicing", 11.0f, true}, {"gain", 8.0f}, {"bass", 6.0f}, {"middle", 3.5f}, {"treble", 6.5f}};
constexpr std::string_view woolTags[] = {"fuzz", "sustain", "thick"};
// Bias is fixed at 10 here while Saucer, on the same fuzz base, gives it no row. There it keeps
// the base's default, so a change to that default moves Saucer and leaves Wool alone.
constexpr VoiceSetting woolSettings[] = {{"bias", 10.0f, true}, {"fuzz", 8.0f}, {"tone", 4.5f}};
constexpr std::string_view saucerTags[] = {"fuzz", "germanium", "vintage"};
constexpr VoiceSetting saucerSettings[] = {{"fuzz", 8.5f}};
constexpr std::string_view undertowTags[] = {"octave", "sub", "bass"};
// The zero for up is a real setting and not a filler: without the row the base's own default would
// apply. As it is not fixed, the player can still bring it in.
constexpr VoiceSetting undertowSettings[] = {{"dry", 0.6f}, {"sub", 0.55f}, {"deep", 0.3f}, {"up", 0.0f}};
constexpr std::string_view howlTags[] = {"wah", "filter", "treadle"};
constexpr VoiceSetting howlSettings[] = {{"mode", 0.0f, true}};
constexpr std::string_view gulpTags[] = {"envelope", "filter", "funk"};
constexpr VoiceSetting gulpSettings[] = {{"sensitivity", 0.6f}, {"range", 2.0f}, {"resonance", 7.0f}};
constexpr std::string_view swirlTags[] = {"chorus", "lush", "width"};
// A value that falls between two steps is moved without a report, as only the range is checked. If
// depth ran from 0 to 1 in steps of 0.05, 0.62 would be 12.4 steps, rounded to 12, and the voice
// would start at 0.6.
constexpr VoiceSetting swirlSettings[] = {{"rate", 1.2f}, {"depth", 0.62f}};
constexpr std::string_view orbitTags[] = {"phaser", "swoosh"};
constexpr VoiceSetting orbitSettings[] = {{"rate", 0.6f}};
constexpr std::string_view pulseTags[] = {"tremolo", "pulse", "surf"};
constexpr VoiceSetting pulseSettings[] = {{"rate", 5.0f}, {"depth", 0.7f}};
constexpr std::string_view lavaTags[] = {"vibe", "vibrato", "psychedelic"};
// Rate and depth are also set by Swirl and Pulse, but ids are looked up within one base at a time:
// the 4 here is checked against the vibrato's rate range and not the chorus's or the tremolo's.
constexpr VoiceSetting lavaSettings[] = {{"rate", 4.0f}, {"depth", 0.66f}};
constexpr std::string_view hazeTags[] = {"delay", "analog", "warm"};
// Mix is accepted only if the delay has a parameter of its own with that id, because settableParam
// turns down the framework's mix. Were the delay to lose it, this voice would be refused and a
// problem recorded.
constexpr VoiceSetting hazeSettings[] = {
    {"type", 1.0f, true}, {"time", 380.0f}, {"feedback", 0.4f}, {"mix", 0.35f}};
constexpr std::string_view spoolTags[] = {"delay", "tape", "echo"};
// Same base as Haze with another fixed type, 2 instead of 1. Modulation has a row here and none
// there, so Haze runs with the base's default for it.
constexpr VoiceSetting spoolSettings[] = {
    {"type", 2.0f, true}, {"time", 430.0f}, {"feedback", 0.45f}, {"modulation", 0.35f}, {"mix", 0.35f}};
constexpr std::string_view dripTags[] = {"reverb", "spring", "surf"};
// Fixes type at 3 where Aurora fixes 1 on the same reverb. It sets no mix, so a change to the
// base's default mix is heard in Drip but not in Aurora, which sets its own 0.4.
constexpr VoiceSetting dripSettings[] = {{"type", 3.0f, true}, {"decay", 2.0f}, {"tone", 5000.0f}};
constexpr std::string_view auroraTags[] = {"reverb", "shimmer", "ambient"};
constexpr VoiceSetting auroraSettings[] = {{"type", 1.0f, true}, {"decay", 6.0f},     {"shimmer", 0.5f},
                                           {"tone", 7000.0f},    {"predelay", 40.0f}, {"mix", 0.4f}};
constexpr std::string_view glasshouseTags[] = {"clean", "combo", "american"};
// Fixed voicing is what turns the one amplifier module into a particular model; gain and bright
// are only starting points. Bass, middle and treble get no row, unlike in Buzzsaw, and start at
// the base's defaults.
constexpr VoiceSetting glasshouseSettings[] = {{"voicing", 0.0f, true}, {"gain", 3.0f}, {"bright", 1.0f}};
constexpr std::string_view emberTags[] = {"crunch", "combo", "tweed"};
constexpr VoiceSetting emberSettings[] = {{"voicing", 3.0f, true}, {"gain", 5.0f}};
constexpr std::string_view bellbirdTags[] = {"chime", "combo", "british"};
constexpr VoiceSetting bellbirdSettings[] = {{"voicing", 4.0f, true}, {"gain", 4.5f}};
constexpr std::string_view polarTags[] = {"clean", "combo", "jazz"};
// Voicing numbers follow no order in this list: Polar has 9 between Bellbird's 4 and Redcoat's 5.
// The menu order comes from addLineup alone, so a new amplifier can take its place there without
// renumbering.
constexpr VoiceSetting polarSettings[] = {{"voicing", 9.0f, true}, {"gain", 4.0f}};
constexpr std::string_view redcoatTags[] = {"crunch", "head", "british"};
constexpr VoiceSetting redcoatSettings[] = {{"voicing", 5.0f, true}, {"gain", 7.0f}};
constexpr std::string_view ironsideTags[] = {"crunch", "lead", "head"};
constexpr VoiceSetting ironsideSettings[] = {{"voicing", 1.0f, true}, {"gain", 7.0f}};
constexpr std::string_view torchTags[] = {"lead", "high gain", "head"};
constexpr VoiceSetting torchSettings[] = {{"voicing", 2.0f, true}, {"gain", 6.5f}};
constexpr std::string_view velvetTags[] = {"overdrive", "lead", "head"};
constexpr VoiceSetting velvetSettings[] = {{"voicing", 10.0f, true}, {"gain", 6.0f}};
constexpr std::string_view monolithTags[] = {"high gain", "metal", "head"};
constexpr VoiceSetting monolithSettings[] = {{"voicing", 6.0f, true}, {"gain", 7.5f}};
constexpr std::string_view razorTags[] = {"metal", "tight", "head"};
constexpr VoiceSetting razorSettings[] = {{"voicing", 7.0f, true}, {"gain", 7.0f}};
constexpr std::string_view bedrockTags[] = {"bass", "head", "tube"};
constexpr VoiceSetting bedrockSettings[] = {{"voicing", 8.0f, true}, {"gain", 5.5f}};
constexpr std::string_view shoeboxTags[] = {"open back", "small", "cab"};
// File i becomes the default path of slot i, so core.cab.cabinet needs at least one slot; more
// files than slots gets the voice refused. Only the count is checked there, not whether the path
// leads to a file, so a renamed cabinet file has to be changed here by hand.
constexpr std::string_view shoeboxFiles[] = {"cabs/open-110-small.json"};
constexpr std::string_view porchTags[] = {"open back", "airy", "cab"};
constexpr std::string_view porchFiles[] = {"cabs/open-112-airy.json"};
constexpr std::string_view boardwalkTags[] = {"open back", "bright", "cab"};
// Cabinet voices pass no settings: all ten run the same module with its default parameters and
// differ in the file their first slot opens with.
constexpr std::string_view boardwalkFiles[] = {"cabs/open-212-bright.json"};
constexpr std::string_view bluebellTags[] = {"open back", "chime", "cab"};
constexpr std::string_view bluebellFiles[] = {"cabs/open-212-chime.json"};
constexpr std::string_view vaultTags[] = {"closed back", "punchy", "cab"};
constexpr std::string_view vaultFiles[] = {"cabs/closed-212-warm.json"};
constexpr std::string_view stackTags[] = {"4x12", "vintage", "cab"};
constexpr std::string_view stackFiles[] = {"cabs/closed-412-vintage.json"};
constexpr std::string_view wedgeTags[] = {"4x12", "tight", "cab"};
constexpr std::string_view wedgeFiles[] = {"cabs/closed-412-tight.json"};
constexpr std::string_view pillarTags[] = {"bass", "punchy", "cab"};
constexpr std::string_view pillarFiles[] = {"cabs/bass-410-punch.json"};
constexpr std::string_view fridgeTags[] = {"bass", "huge", "cab"};
constexpr std::string_view fridgeFiles[] = {"cabs/bass-810-deep.json"};
constexpr std::string_view barrelTags[] = {"bass", "jazz", "cab"};
constexpr std::string_view barrelFiles[] = {"cabs/bass-115-deep.json"};

// Packs one row of the lineup into a Voice. It copies no text or table, only the views, so what an
// argument points at must outlive the Voice; string literals and the static arrays above do. An
// empty category stands for the base's category, and empty settings or files leave the base's
// parameters or slots as they are.
Voice gear(std::string_view id, std::string_view name, std::string_view face, std::string_view base,
           std::string_view category, std::span<std::string_view const> tags,
           std::span<VoiceSetting const> settings, std::span<std::string_view const> files,
           std::string_view description) {
    // Only the voice's own fields are filled; the ports, slots and flags always come
    // from the base module, so one channel and one bus each way is a placeholder.
    ModuleInfo info{.id = id,
                    .version = 1,
                    .name = name,
                    .category = category,
                    .tags = tags,
                    .description = description,
                    .inputChannels = 1,
                    .outputChannels = 1,
                    .face = face,
                    .listed = true};
    // Base is only an id here; no module is looked up or created at this point, so a misspelt one
    // goes unnoticed while the lineup is built.
    return Voice{.info = info, .base = base, .settings = settings, .files = files};
}

// Fills a local array in menu order and appends it to the shared list in one go. Each entry must
// pass tags, settings and files in that order: tags and files have the same type, so the compiler
// would not catch the two being swapped.
bool addLineup() {
    std::vector<Voice>& voices = detail::builtInVoices();
    Voice const lineup[] = {
        gear("core.gear.hush", "Hush", "faces/gear/hush.piece.json", "core.dynamics.gate", {}, hushTags,
             hushSettings, {},
             "Noise gate. Closes in the pauses to silence hiss and hum between phrases, and lets notes ring "
             "out untouched; suits high-gain rigs."),
        gear("core.gear.squish", "Squish", "faces/gear/squish.piece.json", "core.dynamics.compressor", {},
             squishTags, squishSettings, {},
             "Studio compressor. Evens out the picking and stretches sustain with a firm squeeze; suits "
             "clean funk, country and chicken picking."),
        gear("core.gear.lift", "Lift", "faces/gear/lift.piece.json", "core.drive.boost", {}, liftTags,
             liftSettings, {},
             "Clean boost. Raises the level without colouring the tone; pushes an amp harder or lifts a "
             "solo."),
        gear("core.gear.honey", "Honey", "faces/gear/honey.piece.json", "core.drive.overdrive", {}, honeyTags,
             honeySettings, {},
             "Overdrive pedal. A warm, mid-forward push that thickens single notes and smooths chords; suits "
             "blues leads."),
        gear("core.gear.halo", "Halo", "faces/gear/halo.piece.json", "core.drive.overdrive", {}, haloTags,
             haloSettings, {},
             "Overdrive pedal. Transparent grit that keeps the guitar's own voice and the amp's character; "
             "stacks well in front of a driven amp."),
        gear("core.gear.gravel", "Gravel", "faces/gear/gravel.piece.json", "core.drive.distortion", {},
             gravelTags, gravelSettings, {},
             "Distortion pedal. Gritty, compressed crunch with a sweepable filter; suits punk and classic "
             "rock rhythm."),
        gear("core.gear.buzzsaw", "Buzzsaw", "faces/gear/buzzsaw.piece.json", "core.amp.tube", "drive",
             buzzsawTags, buzzsawSettings, {},
             "High-gain distortion pedal. A saturated, scooped roar with tight lows; suits metal riffing in "
             "front of a clean amp."),
        gear("core.gear.wool", "Wool", "faces/gear/wool.piece.json", "core.drive.fuzz", {}, woolTags,
             woolSettings, {},
             "Fuzz pedal. Thick, woolly sustain that holds a note for ever; suits huge lead lines and doom "
             "riffs."),
        gear("core.gear.saucer", "Saucer", "faces/gear/saucer.piece.json", "core.drive.fuzz", {}, saucerTags,
             saucerSettings, {},
             "Fuzz pedal. A round, vintage germanium buzz that cleans up with the guitar's volume; suits "
             "sixties rock."),
        gear("core.gear.undertow", "Undertow", "faces/gear/undertow.piece.json", "core.pitch.octaver", {},
             undertowTags, undertowSettings, {},
             "Octave pedal. Adds one and two octaves below the note for a bass-heavy undertone; suits "
             "single-note riffs."),
        gear("core.gear.howl", "Howl", "faces/gear/howl.piece.json", "core.filter.wah", {}, howlTags,
             howlSettings, {},
             "Wah pedal. A vocal sweep played with the treadle; suits funk rhythm and expressive leads."),
        gear("core.gear.gulp", "Gulp", "faces/gear/gulp.piece.json", "core.filter.envelope", {}, gulpTags,
             gulpSettings, {},
             "Envelope filter. A resonant filter that quacks open with each pick attack; suits funk and slap "
             "lines."),
        gear("core.gear.swirl", "Swirl", "faces/gear/swirl.piece.json", "core.modulation.chorus", {},
             swirlTags, swirlSettings, {},
             "Chorus pedal. A lush, wide shimmer that thickens clean chords; suits arpeggios and eighties "
             "cleans."),
        gear("core.gear.orbit", "Orbit", "faces/gear/orbit.piece.json", "core.modulation.phaser", {},
             orbitTags, orbitSettings, {},
             "Phaser pedal. A slow, swooshing sweep; suits funky rhythm parts and spacey leads."),
        gear("core.gear.pulse", "Pulse", "faces/gear/pulse.piece.json", "core.modulation.tremolo", {},
             pulseTags, pulseSettings, {},
             "Tremolo. A steady pulse in the volume; suits surf, country and moody cleans."),
        gear("core.gear.lava", "Lava", "faces/gear/lava.piece.json", "core.modulation.vibrato", {}, lavaTags,
             lavaSettings, {},
             "Vibe pedal. A warbling, liquid pitch sway; suits psychedelic chords and slow leads."),
        gear("core.gear.haze", "Haze", "faces/gear/haze.piece.json", "core.delay.delay", {}, hazeTags,
             hazeSettings, {},
             "Analog delay. Dark, warm repeats that sit behind the playing; suits leads and ambient cleans."),
        gear("core.gear.spool", "Spool", "faces/gear/spool.piece.json", "core.delay.delay", {}, spoolTags,
             spoolSettings, {},
             "Tape echo. Wobbling, saturated repeats that darken as they fade; suits rockabilly slapback and "
             "dub."),
        gear("core.gear.drip", "Drip", "faces/gear/drip.piece.json", "core.reverb.reverb", {}, dripTags,
             dripSettings, {},
             "Spring reverb. A splashy, dripping tank; suits surf, twang and vintage cleans."),
        gear("core.gear.aurora", "Aurora", "faces/gear/aurora.piece.json", "core.reverb.reverb", {},
             auroraTags, auroraSettings, {},
             "Hall reverb with shimmer. A vast, glowing space with octave-up sparkle; suits ambient swells "
             "and pads."),
        gear("core.gear.glasshouse", "Glasshouse", "faces/gear/glasshouse.piece.json", "core.amp.tube", {},
             glasshouseTags, glasshouseSettings, {},
             "Tube combo amplifier, two twelve-inch speakers. Glassy, sparkling cleans with deep headroom; "
             "suits country, funk and pedals."),
        gear("core.gear.ember", "Ember", "faces/gear/ember.piece.json", "core.amp.tube", {}, emberTags,
             emberSettings, {},
             "Tube combo amplifier, one twelve-inch speaker. A loose, sunbaked edge-of-breakup growl; suits "
             "blues and roots rock."),
        gear("core.gear.bellbird", "Bellbird", "faces/gear/bellbird.piece.json", "core.amp.tube", {},
             bellbirdTags, bellbirdSettings, {},
             "Tube combo amplifier, two twelve-inch speakers. Bright, chiming jangle that breaks up sweetly; "
             "suits British pop and indie."),
        gear("core.gear.polar", "Polar", "faces/gear/polar.piece.json", "core.amp.tube", {}, polarTags,
             polarSettings, {},
             "Combo amplifier, two twelve-inch speakers. Cool, flat and uncoloured; suits jazz and modern "
             "clean tones."),
        gear("core.gear.redcoat", "Redcoat", "faces/gear/redcoat.piece.json", "core.amp.tube", {},
             redcoatTags, redcoatSettings, {},
             "Tube amplifier head for a four-by-twelve cabinet. A brickwork British crunch with punchy mids; "
             "suits classic rock."),
        gear("core.gear.ironside", "Ironside", "faces/gear/ironside.piece.json", "core.amp.tube", {},
             ironsideTags, ironsideSettings, {},
             "Tube amplifier head for a four-by-twelve cabinet. An amber crunch that sings into lead when "
             "pushed; suits hard rock."),
        gear("core.gear.torch", "Torch", "faces/gear/torch.piece.json", "core.amp.tube", {}, torchTags,
             torchSettings, {},
             "Tube amplifier head for a four-by-twelve cabinet. A molten, singing lead tone with long "
             "sustain; suits solos."),
        gear("core.gear.velvet", "Velvet", "faces/gear/velvet.piece.json", "core.amp.tube", {}, velvetTags,
             velvetSettings, {},
             "Tube amplifier head for a two-by-twelve cabinet. A smooth, velvety overdrive with a vocal lead "
             "voice; suits fusion and blues-rock."),
        gear("core.gear.monolith", "Monolith", "faces/gear/monolith.piece.json", "core.amp.tube", {},
             monolithTags, monolithSettings, {},
             "Tube amplifier head for a four-by-twelve cabinet. Iron-heavy modern gain with a wall of low "
             "end; suits metal rhythm."),
        gear("core.gear.razor", "Razor", "faces/gear/razor.piece.json", "core.amp.tube", {}, razorTags,
             razorSettings, {},
             "Tube amplifier head for a four-by-twelve cabinet. Razor-tight, aggressive high gain; suits "
             "fast palm-muted riffing."),
        gear("core.gear.bedrock", "Bedrock", "faces/gear/bedrock.piece.json", "core.amp.tube", {},
             bedrockTags, bedrockSettings, {},
             "Tube bass amplifier head for an eight-by-ten cabinet. Deep, round lows with a growl when "
             "pushed; suits bass guitar."),
        gear("core.gear.shoebox", "Shoebox", "faces/gear/shoebox.piece.json", "core.cab.cabinet", {},
             shoeboxTags, {}, shoeboxFiles,
             "One ten-inch speaker, open back. Small, boxy and light in the lows; suits practice-amp and "
             "lo-fi tones."),
        gear("core.gear.porch", "Porch", "faces/gear/porch.piece.json", "core.cab.cabinet", {}, porchTags, {},
             porchFiles,
             "One twelve-inch speaker, open back. Airy and open with a loose low end; suits cleans and edge "
             "of breakup."),
        gear("core.gear.boardwalk", "Boardwalk", "faces/gear/boardwalk.piece.json", "core.cab.cabinet", {},
             boardwalkTags, {}, boardwalkFiles,
             "Two twelve-inch speakers, open back. Bright and wide; suits sparkling cleans and country."),
        gear("core.gear.bluebell", "Bluebell", "faces/gear/bluebell.piece.json", "core.cab.cabinet", {},
             bluebellTags, {}, bluebellFiles,
             "Two twelve-inch speakers, open back. A chiming top end over a firm middle; suits British "
             "jangle."),
        gear("core.gear.vault", "Vault", "faces/gear/vault.piece.json", "core.cab.cabinet", {}, vaultTags, {},
             vaultFiles,
             "Two twelve-inch speakers, closed back. Warm and punchy with a focused low end; suits rock and "
             "blues."),
        gear("core.gear.stack", "Stack", "faces/gear/stack.piece.json", "core.cab.cabinet", {}, stackTags, {},
             stackFiles,
             "Four twelve-inch speakers, closed back. The classic vintage wall of sound; suits crunch and "
             "rock leads."),
        gear("core.gear.wedge", "Wedge", "faces/gear/wedge.piece.json", "core.cab.cabinet", {}, wedgeTags, {},
             wedgeFiles,
             "Four twelve-inch speakers, closed back. Tight, modern and articulate under heavy gain; suits "
             "metal."),
        gear("core.gear.pillar", "Pillar", "faces/gear/pillar.piece.json", "core.cab.cabinet", {}, pillarTags,
             {}, pillarFiles,
             "Four ten-inch bass speakers, closed back. Punchy, fast mids that cut through a band; suits "
             "rock bass."),
        gear("core.gear.fridge", "Fridge", "faces/gear/fridge.piece.json", "core.cab.cabinet", {}, fridgeTags,
             {}, fridgeFiles,
             "Eight ten-inch bass speakers, closed back. A huge, deep wall of low end; suits heavy bass."),
        gear("core.gear.barrel", "Barrel", "faces/gear/barrel.piece.json", "core.cab.cabinet", {}, barrelTags,
             {}, barrelFiles,
             "One fifteen-inch bass speaker, closed back. Deep, round and soft-edged; suits jazz and "
             "upright-style bass."),
    };
    // The array is local and ends with this function, but the list holds its own Voice copies,
    // whose views point at static data. Inserting at the end keeps voices that are already listed
    // in front, and a second call would list each voice twice.
    voices.insert(voices.end(), std::begin(lineup), std::end(lineup));
    return true;
}

// Initialising this constant is what runs addLineup, before main in an ordinary program. Nothing
// reads it, hence maybe_unused, and since nothing outside can name it either, a linker taking this
// object from a static library needs another reason to include it, or the voices never appear.
[[maybe_unused]] bool const lineupRegistered = addLineup();

}  // namespace
}  // namespace kv
