import { useCallback, useRef, type Dispatch } from 'react';
import { failureMessage } from './bluetoothFailure';
import { GATT_SETTLE_MS, GLASSES_NAME_PREFIX, OTA_SERVICE_UUID } from './ota';
import type { WizardEvent } from './wizardModel';

/**
 * The link to the glasses: `handleConnect` chooses and connects them,
 * `handleDisconnect` is their "gattserverdisconnected" listener and the
 * Disconnect button.
 */
export function useBluetoothLink(dispatch: Dispatch<WizardEvent>) {
  // Counts link drops (and Disconnect presses); lets a connection that is still
  // settling notice that its link went away in the meantime.
  const linkGenerationRef = useRef(0);

  // The same function for the page's whole life: it outlives the render that
  // registered it, and is added to a device only once.
  const handleDisconnect = useCallback(() => {
    linkGenerationRef.current += 1;
    dispatch({ type: 'linkDropped' });
  }, [dispatch]);

  const handleConnect = useCallback(async () => {
    const bluetooth = navigator.bluetooth;
    if (!bluetooth) {
      dispatch({ type: 'bluetoothMissing' });
      return;
    }
    dispatch({ type: 'searchStarted' });
    try {
      const device = await bluetooth.requestDevice({
        filters: [{ namePrefix: GLASSES_NAME_PREFIX }],
        optionalServices: [OTA_SERVICE_UUID],
      });
      // Web Bluetooth hands out the same device object when the same glasses
      // are chosen again; the same stable listener is then not added twice.
      device.addEventListener('gattserverdisconnected', handleDisconnect);
      dispatch({ type: 'deviceChosen', device });
      if (!device.gatt) throw new Error('GATT server not available on this device.');
      const linkGeneration = linkGenerationRef.current;
      const server = await device.gatt.connect();
      dispatch({ type: 'gattConnected' });
      setTimeout(() => {
        // The link dropped while settling: "Device disconnected." stays.
        if (linkGenerationRef.current !== linkGeneration) return;
        dispatch({ type: 'connectionSettled', server });
      }, GATT_SETTLE_MS);
    } catch (error) {
      dispatch({ type: 'connectFailed', reason: failureMessage(error) });
    }
  }, [dispatch, handleDisconnect]);

  return { handleConnect, handleDisconnect };
}
