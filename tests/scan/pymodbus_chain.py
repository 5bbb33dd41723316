"""A module chain played by pymodbus, a Modbus implementation that no part of
this project wrote: three cell modules at 1 to 3 (registers 1 to 3) and a
current/temperature module at 5 (registers 3 to 5, in a device whose
registers start at 0, so that it answers the cell read too), on a serial port.

usage: pymodbus_chain.py PORT
"""
import logging
import sys

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.server import StartSerialServer
from pymodbus.transaction import ModbusRtuFramer


def module(first_register, values):
    # zero_mode: register N of a request is address N of the block.
    return ModbusSlaveContext(hr=ModbusSequentialDataBlock(first_register, values),
                              zero_mode=True)


def main():
    logging.basicConfig(level=logging.CRITICAL)
    slaves = {
        1: module(1, [3301, 251, 520]),
        2: module(1, [3302, 252, 521]),
        3: module(1, [3303, 0x8032, 522]),  # -5.0 degC as the modules send it
        5: module(0, [0, 0, 0, 1500, 238, 241]),
    }
    context = ModbusServerContext(slaves=slaves, single=False)
    print("serving", flush=True)
    StartSerialServer(context=context, framer=ModbusRtuFramer, port=sys.argv[1],
                      baudrate=9600, ignore_missing_slaves=True)


if __name__ == "__main__":
    main()
