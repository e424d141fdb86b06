import { useEffect, useEffectEvent } from 'react';
import { COUNTDOWN_TICK_MS } from './wizardModel';

/**
 * Calls `onTick` once a countdown tick while `secondsLeft` is above 0; the
 * interval lives exactly that long. The caller counts down.
 */
export function useCountdown(secondsLeft: number, onTick: () => void) {
  const running = secondsLeft > 0;
  const tick = useEffectEvent(onTick);
  useEffect(() => {
    if (!running) return undefined;
    const timer = setInterval(() => tick(), COUNTDOWN_TICK_MS);
    return () => clearInterval(timer);
  }, [running]);
}
