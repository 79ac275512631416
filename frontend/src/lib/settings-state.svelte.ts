// The settings page's state, shared by its groups: the values read when the page opened, the
// error slots and the busy flags.
import type { CommandResult, MountState, ReleaseChannel, UploadConcurrencyBounds } from "./bindings";
import { ERROR_SLOTS, type ErrorSlot } from "./settings";

// A control that shows its new value at once and puts back what is in force when saving fails.
// After an error result the value is read back, since a command may have saved it and failed
// at a later step ("Saved, but ..."); a failed call puts the old value back.
export class OptimisticSetting<T> {
  value = $state() as T;
  busy = $state(false);

  constructor(
    initial: T,
    private readonly options: {
      save: (value: T) => Promise<CommandResult<null, string>>;
      readBack: () => Promise<T>;
      report: (text: string | null) => void;
      failedText: string;
      consoleText: string;
    },
  ) {
    this.value = initial;
  }

  async change(next: T): Promise<void> {
    if (next === this.value) return;
    const old = this.value;
    this.options.report(null);
    this.busy = true;
    this.value = next;
    try {
      const result = await this.options.save(next);
      if (result.status === "error") {
        this.options.report(String(result.error));
        this.value = await this.options.readBack().catch(() => old);
      }
    } catch (e) {
      console.error(this.options.consoleText, e);
      this.value = old;
      this.options.report(this.options.failedText);
    }
    this.busy = false;
  }
}

export class SettingsState {
  loaded = $state(false);
  expanded = $state("");
  launchAtLogin = $state(false);
  mountState = $state<MountState>("Unmounted");
  mountPath = $state<string | null>(null);
  uploadBounds = $state<UploadConcurrencyBounds>({ min: 1, max: 16, default: 4 });
  betaEnabled = $state(false);
  onBetaVersion = $state(false);
  channel = $state<ReleaseChannel>("stable");
  currentVersion = $state("");
  intervalOptions = $state<number[]>([]);
  logLevel = $state("info");
  retentionOptions = $state<number[]>([]);
  errors = $state<Partial<Record<ErrorSlot, string>>>({});

  // The alerts in their fixed order, whatever order they failed in.
  readonly alerts = $derived(ERROR_SLOTS.filter((slot) => this.errors[slot]).map((slot) => ({ slot, text: this.errors[slot]! })));

  report(slot: ErrorSlot, text: string | null) {
    if (text === null) delete this.errors[slot];
    else this.errors[slot] = text;
  }

  reporter(slot: ErrorSlot) {
    return (text: string | null) => this.report(slot, text);
  }
}
