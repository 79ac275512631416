import { getContext, setContext } from "svelte";
import { MediaQuery } from "svelte/reactivity";

export const SIDEBAR_WIDTH = "16rem";
export const SIDEBAR_WIDTH_ICON = "3rem";
export const SIDEBAR_WIDTH_MOBILE = "18rem";
// Below this viewport width the sidebar is a drawer.
export const MOBILE_BREAKPOINT = 768;

type Props = { open: () => boolean; setOpen: (open: boolean) => void };

export class SidebarState {
  readonly #props: Props;
  readonly #mobile = new MediaQuery(`max-width: ${MOBILE_BREAKPOINT - 1}px`);
  openMobile = $state(false);
  readonly state = $derived.by(() => (this.open ? "expanded" : "collapsed"));

  constructor(props: Props) {
    this.#props = props;
  }

  get open(): boolean {
    return this.#props.open();
  }

  get isMobile(): boolean {
    return this.#mobile.current;
  }

  setOpen = (open: boolean) => this.#props.setOpen(open);

  setOpenMobile = (open: boolean) => {
    this.openMobile = open;
  };

  // In drawer mode the drawer opens and closes; otherwise the sidebar itself.
  toggle = () => {
    if (this.isMobile) this.openMobile = !this.openMobile;
    else this.setOpen(!this.open);
  };

  handleShortcut = (e: KeyboardEvent) => {
    if (e.key.toLowerCase() === "b" && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      this.toggle();
    }
  };
}

const KEY = Symbol("sidebar");

export function setSidebar(props: Props): SidebarState {
  return setContext(KEY, new SidebarState(props));
}

export function useSidebar(): SidebarState {
  return getContext<SidebarState>(KEY);
}
